// An analytics wrapper for tests: records every event it is asked to send, by name ("MarlFailed",
// "VessoryUpdated": the operation's name without "Log") with the caller's values in argument
// order, and sends nothing. Any thread may call it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/analytics/AnalyticsWrapper.h"

namespace analyticstest {

// Each override records under one lock. Readers copy the list under that lock and then work on the
// copy.
class RecordingAnalytics : public AnalyticsWrapper {
public:
    // One recorded call: the operation's name as a narrow string and its arguments as given.
    struct Event {
        std::string name;
        std::vector<std::u16string> values;
    };

    // Every event so far, in the order of the calls.
    std::vector<Event> Events() const {
        // Returns a copy taken under the lock, so callers can read it while other threads keep
        // recording.
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The values of each event of that name, in order.
    std::vector<std::vector<std::u16string>> ValuesOf(std::string_view name) const {
        std::vector<std::vector<std::u16string>> values;
        // Filters a snapshot, so events recorded meanwhile are not seen, and no lock is held
        // during the scan.
        for (const Event& event : Events()) {
            if (event.name == name) {
                values.push_back(event.values);
            }
        }
        return values;
    }
    // The values of each event of that name joined with "|", in order.
    std::vector<std::u16string> Joined(std::string_view name) const {
        std::vector<std::u16string> lines;
        for (const auto& values : ValuesOf(name)) {
            std::u16string line;
            for (size_t i = 0; i < values.size(); ++i) {
                // For example, the values {"a", "", "c"} give "a||c"; an empty value still keeps
                // its place between the separators.
                line += (i == 0 ? u"" : u"|") + values[i];
            }
            lines.push_back(std::move(line));
        }
        return lines;
    }
    // Drops the record for reuse between test cases; copies that readers already took are
    // unaffected.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    void LogMessageRetrieved(const Text& guid, const Text& sessionId, const Text& label1,
                             const Text& label2, const Text& label3, const Text& label4,
                             const Text& label5) override {
        // Values are stored in parameter order, so tests index them as guid at 0, sessionId at 1
        // and so on.
        Record("MessageRetrieved", {guid, sessionId, label1, label2, label3, label4, label5});
    }
    void LogGetAttributeFromPolicyFailed(const Text& label, const Text& label1,
                                         const Text& result) override {
        Record("GetAttributeFromPolicyFailed", {label, label1, result});
    }
    void LogMarlFailed(const Text& label, const Text& label1, const Text& result) override {
        Record("MarlFailed", {label, label1, result});
    }
    void LogMessagePublishFailed(const Text& label, const Text& guid, const Text& sessionId,
                                 const Text& result) override {
        // Here the label comes first and the result last, following this operation's parameter
        // order.
        Record("MessagePublishFailed", {label, guid, sessionId, result});
    }
    void LogMessageContentEmpty(const Text& label) override {
        Record("MessageContentEmpty", {label});
    }
    void LogVessoryContentProvided(const Text& source, const Text& guid, const Text& sessionId,
                                   const Text& label1, const Text& label2, const Text& label3,
                                   const Text& label4, const Text& label5,
                                   const Text& label6) override {
        Record("VessoryContentProvided",
               {source, guid, sessionId, label1, label2, label3, label4, label5, label6});
    }
    void LogVessoryContentNotProvided(const Text& source, const Text& guid, const Text& label1,
                                      const Text& label2, const Text& label3, const Text& label4,
                                      const Text& label5, const Text& label6,
                                      const Text& result) override {
        // This event has no session id, so its third value is label1 and the result is the ninth.
        Record("VessoryContentNotProvided",
               {source, guid, label1, label2, label3, label4, label5, label6, result});
    }
    void LogVessoryUpdated(const Text& label1, const Text& duration, const Text& size) override {
        Record("VessoryUpdated", {label1, duration, size});
    }

private:
    // The name is copied into a std::string, and the values are moved in.
    void Record(const char* name, std::vector<std::u16string> values) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({name, std::move(values)});
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace analyticstest
