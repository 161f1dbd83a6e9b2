/*
 * Implements the IMarlService methods by running each body inside RunMethod and answering from the
 * platform's stored files: the application information, the token table, and each application's
 * policy and context. Each body follows the same chain. It checks the out pointer, parses or
 * checks its input, reads a stored file, then converts the result to a BSTR or SAFEARRAY, and it
 * skips every later step once a Status has failed. Requests arrive as JSON text that
 * ParseGetRequest checks for a "get" operation. GetTokens also compares the caller's keys with
 * those in the token table before it builds its array.
 */
#include "ServiceObject.h"

#include <optional>
#include <string>

#include "DataFiles.h"
#include "Json.h"
#include "MethodSupport.h"
#include "Outbox.h"
#include "KeptDocuments.h"

namespace marl {
namespace {

// Reads a string member of a request object ("" when missing or not a string).
std::string RequestText(const rapidjson::Value& request, const char* name) {
    const auto member = request.FindMember(name);
    if (member == request.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    // The length comes from GetStringLength, so text with embedded NUL bytes is kept whole.
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// Parses a request that must be an object whose member `opName` is "get".
Status ParseGetRequest(BSTR request, const char* opName, rapidjson::Document& document) {
    Status status = ParseJson(FromBstr(request), "request", document);
    // The member is read only after IsObject is confirmed, because FindMember expects an object.
    // Any other value, such as "set" or a missing member, turns a successful parse into
    // E_INVALIDARG.
    if (status.ok() && (!document.IsObject() || RequestText(document, opName) != "get")) {
        status =
            Status::Fail(E_INVALIDARG, std::string("The request must be a JSON object with \"") +
                                           opName + "\": \"get\"");
    }
    return status;
}

// Compares without stopping at the first difference, so the time taken does not tell how much
// of a key was right.
bool SameKey(const std::string& given, const std::string& expected) {
    // A size mismatch counts as a difference from the start, but the loop still walks all of
    // given, so the time taken depends only on given's length.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        // The index wraps at expected.size() + 1, so positions past the end of expected read its
        // terminating NUL (position size() is valid for std::string) and never leave its range.
        // For given "abcd" and expected "abc", i = 3 reads '\0'.
        difference |= static_cast<unsigned char>(given[i] ^ expected[i % (expected.size() + 1)]);
    }
    return difference == 0 && !expected.empty();
}

// Builds a two-dimensional BSTR SAFEARRAY from rows already checked to be [name, value] string
// pairs. On any failure the partly filled array is destroyed and *out is not written.
Status MakeTokenArray(const rapidjson::Value& rows, SAFEARRAY** out) {
    // Dimension 1 is the column (name, value), dimension 2 the row.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {rows.Size(), 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
    if (array == nullptr) {
        return Status::Fail(E_OUTOFMEMORY, "Out of memory");
    }
    Status status;
    // Both loops also test status, so the first failure stops the filling.
    for (LONG row = 0; status.ok() && row < static_cast<LONG>(rows.Size()); ++row) {
        for (LONG column = 0; status.ok() && column < 2; ++column) {
            const rapidjson::Value& cell = rows[static_cast<rapidjson::SizeType>(row)]
                                               [static_cast<rapidjson::SizeType>(column)];
            BSTR text = nullptr;
            status = ToBstr(std::string(cell.GetString(), cell.GetStringLength()), &text);
            // The index lists the column before the row to match the bound order, so element (1,
            // 0) is the first row's value.
            LONG index[2] = {column, row};
            if (status.ok()) {
                // SafeArrayPutElement stores its own copy of a BSTR, which is why the temporary is
                // freed below in every case.
                status.hr = SafeArrayPutElement(array, index, text);
                if (!status.ok()) {
                    status.message = "Cannot fill the token array";
                }
            }
            // Runs on success and on failure alike; SysFreeString ignores a null pointer.
            SysFreeString(text);
        }
    }
    if (!status.ok()) {
        SafeArrayDestroy(array);
        return status;
    }
    *out = array;
    return Status::Ok();
}

// Reads an application's document as the reply: empty when none is stored.
Status ReplyWithDocument(AppDocument kind, BSTR appId, BSTR* reply) {
    // The out pointer is checked before any file is touched.
    Status status = CheckOut(reply);
    std::string relative;
    if (status.ok()) {
        // AppDocumentFile checks the id before it becomes part of a path, so a bad id fails with
        // E_INVALIDARG and nothing is read.
        status = AppDocumentFile(kind, FromBstr(appId), relative);
    }
    std::shared_ptr<const std::string> json;
    if (status.ok()) {
        status = ReadKeptText(relative, json);
    }
    // When no document is stored, json stays null and the reply is the empty string rather than a
    // failure.
    return status.ok() ? ToBstr(json ? *json : std::string(), reply) : status;
}

}  // namespace

// Answers the stored application information as a one-element JSON array, after checking that the
// request is {"op": "get"}.
HRESULT ServiceObject::GetAppInfo(BSTR request, BSTR* reply) {
    return RunMethod(IID_IMarlService, [&] {
        Status status = CheckOut(reply);
        rapidjson::Document document;
        std::optional<std::string> info;
        if (status.ok()) {
            status = ParseGetRequest(request, "op", document);
        }
        if (status.ok()) {
            status = ReadAppInfo(info);
        }
        // A missing file is reported as ERROR_NOT_FOUND here, unlike policy and context, where
        // absence gives an empty reply.
        if (status.ok() && !info) {
            status = Status::Fail(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
                                  "No application information is set on this machine");
        }
        // On this path info holds a value, as the check above ensures. Stored text
        // {"deviceid":"d","urls":[]} becomes [{"deviceid":"d","urls":[]}].
        return status.ok() ? ToBstr("[" + *info + "]", reply) : status;
    });
}

HRESULT ServiceObject::ReportEvent(BSTR event) {
    // The event text goes to AppendEvent unchanged, and RunMethod turns its Status into the
    // HRESULT.
    return RunMethod(IID_IMarlService, [&] { return AppendEvent(FromBstr(event)); });
}

// Returns the token table's [name, value] pairs only when the request is {"method": "get"} and
// carries the stored "appkey" and "sharedkey".
HRESULT ServiceObject::GetTokens(BSTR request, SAFEARRAY** tokens) {
    return RunMethod(IID_IMarlService, [&] {
        Status status = CheckOut(tokens);
        rapidjson::Document document;
        std::optional<std::string> tableText;
        if (status.ok()) {
            status = ParseGetRequest(request, "method", document);
        }
        if (status.ok()) {
            status = ReadTokenTable(tableText);
        }
        if (status.ok() && !tableText) {
            status = Status::Fail(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
                                  "No token table is set on this machine");
        }
        rapidjson::Document table;
        if (status.ok()) {
            status = ParseJson(*tableText, "token table", table);
        }
        if (status.ok() &&
            (!table.IsObject() || !table.HasMember("tokens") || !table["tokens"].IsArray())) {
            status = Status::Fail(E_FAIL, "The token table is damaged");
        }
        if (status.ok() &&
            (!SameKey(RequestText(document, "appkey"), RequestText(table, "appkey")) ||
             !SameKey(RequestText(document, "sharedkey"), RequestText(table, "sharedkey")))) {
            status = Status::Fail(E_ACCESSDENIED, "The application keys were not accepted");
        }
        if (status.ok()) {
            for (const auto& row : table["tokens"].GetArray()) {
                // Each row must be a pair of strings before MakeTokenArray runs, because that
                // function reads its cells as strings without checking them. This early return
                // leaves *tokens unset by this method.
                if (!row.IsArray() || row.Size() != 2 || !row[0].IsString() || !row[1].IsString()) {
                    return Status::Fail(E_FAIL, "The token table is damaged");
                }
            }
            status = MakeTokenArray(table["tokens"], tokens);
        }
        return status;
    });
}

// Replies with the application's stored policy text, or with an empty string when none is stored.
HRESULT ServiceObject::GetPolicy(BSTR appId, BSTR* policy) {
    return RunMethod(IID_IMarlService,
                     [&] { return ReplyWithDocument(AppDocument::Policy, appId, policy); });
}

// The appId argument is ignored. The reply is the machine-wide "deviceid" of the application
// information, or empty text when no document is returned, the document is not an object, or the
// member is missing or not a string.
HRESULT ServiceObject::GetClientId(BSTR /*appId*/, BSTR* clientId) {
    return RunMethod(IID_IMarlService, [&] {
        Status status = CheckOut(clientId);
        std::shared_ptr<const rapidjson::Document> info;
        if (status.ok()) {
            status = ReadKeptJson(kAppInfoFile, "application information", info);
        }
        std::string deviceId;
        if (status.ok() && info && info->IsObject()) {
            deviceId = RequestText(*info, "deviceid");
        }
        return status.ok() ? ToBstr(deviceId, clientId) : status;
    });
}

// Replies with one policy value found by a dotted path. A string comes back unquoted, any other
// value as compact JSON, and a missing path or policy as empty text. For the policy
// {"net":{"port":80}}, the path "net.port" gives 80 and "net" gives {"port":80}.
HRESULT ServiceObject::GetPolicyItem(BSTR appId, BSTR path, BSTR* value) {
    return RunMethod(IID_IMarlService, [&] {
        Status status = CheckOut(value);
        std::shared_ptr<const rapidjson::Document> policy;
        if (status.ok()) {
            status = ReadPolicyDocument(FromBstr(appId), policy);
        }
        std::string item;
        if (status.ok() && policy) {
            item = LookupDottedPath(*policy, FromBstr(path));
        }
        return status.ok() ? ToBstr(item, value) : status;
    });
}

// Replies with the application's stored context text, or with an empty string when none is stored.
HRESULT ServiceObject::GetAppContext(BSTR appId, BSTR* context) {
    return RunMethod(IID_IMarlService,
                     [&] { return ReplyWithDocument(AppDocument::Context, appId, context); });
}

// These interface slots only report NotImplemented and touch no state.
HRESULT ServiceObject::Reserved5() {
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved6() {
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved7() {
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved8() {
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved9() {
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved11() {
    return NotImplemented(IID_IMarlService);
}
// Methods with an out BSTR clear it before failing, so the caller is not left with an unset
// pointer.
HRESULT ServiceObject::Reserved12(BSTR, BSTR, BSTR, BSTR* reply) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved14(BSTR, BSTR, BSTR* reply) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved15(BSTR, BSTR* reply) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    return NotImplemented(IID_IMarlService);
}
HRESULT ServiceObject::Reserved17() {
    return NotImplemented(IID_IMarlService);
}

}  // namespace marl
