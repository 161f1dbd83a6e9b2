// The codes the annotated views find in a line: the lines the system writes when a peer fails,
// and the outbox events whose labels, ids and sizes are numbers but no codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeltool/CodeText.h"

namespace {

constexpr char kReplyTimedOut[] = "reply status 2 (timed out: the peer did not reply in time)";
constexpr char kBusTimedOut[] = "0x8000000D (timed out: no reply came in time)";

struct Row {
    std::string line;
    std::vector<std::string> codes;
};

void ExpectCodes(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(zeltool::CodesInLine(row.line), row.codes);
    }
}

// The lines a missing or silent peer leaves in the traces and the outbox, each with its text.
TEST(CodesInLineTest, TheLinesOfAFailedPeerGetTheirTexts) {
    ExpectCodes({
        {"The reply failed with error code : 2 for message AlertManager.Queue.GetStatus",
         {kReplyTimedOut}},
        {"The reply failed with error code : 3 for message SessionMonitor.Get.UserSession.State",
         {"reply status 3 (no reply: the peer is gone or refused)"}},
        {"The reply status code of the request method returned error code : 2 for message "
         "messaging.message.received",
         {kReplyTimedOut}},
        {"Error code: 2147483661", {kBusTimedOut}},
        {"Request method failed to process messaging.message.received message. Error code: "
         "2147483661 on Cadence",
         {kBusTimedOut}},
        {"Request method failed to process AlertManager.Queue.GetStatus. Error Code: -2147483635",
         {kBusTimedOut}},
        {"NotifyRouter failed, RetVal: 2147483661", {kBusTimedOut}},
        {"The reply status code for messaging.message.received is 2 on Cadence", {kReplyTimedOut}},
        {"The reply status code for AlertManager.Queue.Show request. Reply Status: 2",
         {kReplyTimedOut}},
        {"Status Code: 6", {"6 (The handle is invalid.)"}},
        {"MessageBusClient GetInstance is failed.. Status Code: 6", {"6 (The handle is invalid.)"}},
        {"Request method failed to process. Status Code: 2147483661", {kBusTimedOut}},
        // A decimal the tables do not know, or past 32 bits, is left alone.
        {"Error code: 2147483900 and 4294967296 and -1 and 1765864529", {}},
    });
}

// In an outbox event only the fields that carry codes are read: a label, a session id or a size
// that happens to be 5 is not "Access is denied".
TEST(CodesInLineTest, AnEventsLabelsIdsAndSizesAreNoCodes) {
    ExpectCodes({
        {R"({"UniqueIdentifier":"zel_message_retrieved","Event.Category":"Messaging",)"
         R"("Sub.Category":"Messaging","Event.Action":"Message Retrieved","Event.Label":"2001",)"
         R"("Hit.Result":"success","Hit.GUID":"{9d2c}","Hit.Session.Id":"5",)"
         R"("Hit.Label.1":"Cadence","Hit.Label.2":"5","Hit.Label.3":"1460","Hit.Label.4":"12029",)"
         R"("Hit.Label.5":"449","Tracker.Type":"event","__track.api.version":"1.2.0"})",
         {}},
        {R"({"UniqueIdentifier":"zel_vessory_content_provided","Event.Category":"Messaging",)"
         R"("Event.Action":"Provided","Sub.Category":"Vessory","Hit.GUID":"g",)"
         R"("Hit.Session.Id":"s","Event.Label":"Content provided","Feature":"Vault",)"
         R"("Hit.Source":"Cadence","Hit.Label.1":"en-US","Hit.Label.2":"5","Hit.Label.3":"87",)"
         R"("Hit.Label.4":"NA","Hit.Label.5":"1","Hit.Label.6":"5"})",
         {}},
        {R"({"UniqueIdentifier":"zel_vessory_updated","Duration.Seconds":"5","Size.InBytes":"87"})",
         {}},
        // Another document held as text: its numbers are sizes, not codes.
        {R"({"event":{"EventType":"genappevent","event_data":{"UserEnv":)"
         R"("{\"Total_Memory_InMB\":\"5\",\"AvailableMemory_InMB\":\"1460\"}"}}})",
         {}},
        // The fields that carry codes still get their texts, nested or not, escaped or not.
        {R"({"UniqueIdentifier":"ZEL.Messaging.MarlFailed","Event.Label":"MarlClientAPI )"
         R"(GetTokens failed","Hit.Label.1":"5","Hit.Result":"0x80070005"})",
         {"0x80070005 (Access is denied.)"}},
        {R"({"UniqueIdentifier":"zel_message_publish_failed","Event.Label":"The reply status )"
         R"(code for messaging.message.received is 2 on Cadence","Hit.Session.Id":"5",)"
         R"("Hit.Result":"fail"})",
         {kReplyTimedOut}},
        {R"({"event":{"ApplicationID":"a","EventType":"Exception","Timestamp":"1765864529",)"
         R"("event_data":{"ErrorId":"12000008","AdditionalInfo":"Failed to send request, http )"
         R"(error: 12029 ;Line Number 376 ;OS Error 12029\n"}}})",
         {"12029 (A connection with the server could not be established)"}},
        {R"({"Hit.Result":"-2147483635","Hit.Label.1":"5"})", {kBusTimedOut}},
        {R"({"replyStatus":2,"count":5})", {kReplyTimedOut}},
        // An array's elements belong to the field that holds it.
        {R"({"Hit.Label.2":[5,"5"],"Hit.Result":["fail","0x80070005"]})",
         {"0x80070005 (Access is denied.)"}},
        // Text around an event, and a brace that opens no JSON, are read as text.
        {R"(payload {"Hit.Label.2":"5"} then error 5)", {"5 (Access is denied.)"}},
        {"a { brace, then error 1460 {",
         {"1460 (This operation returned because the timeout "
          "period expired.)"}},
    });
}

// However deep or long a line, reading it is bounded and ends.
TEST(CodesInLineTest, AHostileLineIsReadInBoundedWork) {
    std::string deep(60000, '{');
    deep += "\"Hit.Result\":\"0x80070005\"";
    EXPECT_EQ(zeltool::CodesInLine(deep),
              std::vector<std::string>{"0x80070005 (Access is denied.)"});
    std::string nested;
    for (int i = 0; i < 40; ++i) {
        nested += R"({"Hit.Result":"0x80070005","x":)";
    }
    nested += "1" + std::string(40, '}');
    EXPECT_EQ(zeltool::CodesInLine(nested),
              std::vector<std::string>{"0x80070005 (Access is denied.)"});
    // Many numbers, each read with only the words just before it.
    std::string numbers;
    while (numbers.size() < 60000) {
        numbers += "1 ";
    }
    EXPECT_EQ(zeltool::CodesInLine(numbers + "error 1460"),
              std::vector<std::string>{
                  "1460 (This operation returned because the timeout period expired.)"});
}

}  // namespace
