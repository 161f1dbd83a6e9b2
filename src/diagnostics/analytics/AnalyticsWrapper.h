// One call per analytics event of the messaging application: each builds an event with its
// fixed name, category, action, sub-category, label and dimensions, adds the caller's values,
// sends it and drops it. Stateless; any thread may call. Callers hold it through a shared
// pointer made with std::make_shared.
#pragma once

#include <string>

class AnalyticsWrapper {
public:
    using Text = std::u16string;

    virtual void LogMessageRetrieved(const Text& guid, const Text& sessionId, const Text& label1,
                                     const Text& label2, const Text& label3, const Text& label4,
                                     const Text& label5);
    virtual void LogGetAttributeFromPolicyFailed(const Text& label, const Text& label1,
                                                 const Text& result);
    virtual void LogMarlFailed(const Text& label, const Text& label1, const Text& result);
    virtual void LogMessagePublishFailed(const Text& label, const Text& guid, const Text& sessionId,
                                         const Text& result);
    virtual void LogMessageContentEmpty(const Text& label);
    virtual void LogVessoryContentProvided(const Text& source, const Text& guid,
                                           const Text& sessionId, const Text& label1,
                                           const Text& label2, const Text& label3,
                                           const Text& label4, const Text& label5,
                                           const Text& label6);
    virtual void LogVessoryContentNotProvided(const Text& source, const Text& guid,
                                              const Text& label1, const Text& label2,
                                              const Text& label3, const Text& label4,
                                              const Text& label5, const Text& label6,
                                              const Text& result);
    virtual void LogVessoryUpdated(const Text& label1, const Text& duration, const Text& size);
};
