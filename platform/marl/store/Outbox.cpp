/*
 * Parses and checks each event, then hands its compact text to one shared comserver::Outbox on
 * "marl/outbox.jsonl"; reading, counting drops and clearing go straight to that same outbox. Every
 * call turns the outbox's HRESULT and error text into a Status through Done.
 */
#include "Outbox.h"

#include <comserver/Outbox.h>

#include "Json.h"

namespace marl {
namespace {

const comserver::Outbox& TheOutbox() {
    // Made once, on first use, and shared by every call, so all four functions work on one file.
    static const comserver::Outbox outbox("marl/outbox.jsonl");
    return outbox;
}

// A failing HRESULT keeps the outbox's error text; any success code gives a plain Ok.
Status Done(HRESULT hr, const std::string& error) {
    return SUCCEEDED(hr) ? Status::Ok() : Status::Fail(hr, error);
}

}  // namespace

// The event is stored as compact JSON, so a line of the outbox is always one whole event.
Status AppendEvent(const std::string& eventJson) {
    rapidjson::Document document;
    Status status = ParseJson(eventJson, "event", document);
    if (status.ok() && !document.IsObject()) {
        status = Status::Fail(E_INVALIDARG, "The event must be a JSON object");
    }
    if (!status.ok()) {
        return status;
    }
    std::string error;
    const HRESULT hr = TheOutbox().Append(WriteCompact(document), &error);
    return Done(hr, error);
}

Status ReadOutbox(std::string& text) {
    std::string error;
    const HRESULT hr = TheOutbox().Read(text, &error);
    return Done(hr, error);
}

Status OutboxDropped(uint64_t& count) {
    std::string error;
    const HRESULT hr = TheOutbox().Dropped(count, &error);
    return Done(hr, error);
}

Status ClearOutbox() {
    std::string error;
    const HRESULT hr = TheOutbox().Clear(&error);
    return Done(hr, error);
}

}  // namespace marl
