/*
 * Tests the web service simulator end to end through the machine's WinHTTP. They cover scenario
 * parsing, answers scripted per route, request recording, file serving under a prefix, and the
 * standalone program. The fixture supplies the host names, the test certificates, the folder
 * `root()` and the in-process service. `UseScenario` loads a scenario and `service()` gives access
 * to the scenario and the recorded requests. `Get` opens fresh handles for each call, so no
 * connection state carries from one request to the next.
 */
#include "webservice/simulator/WebServiceSimulator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "errhandlingapi.h"
#include "support/ChildProgram.h"
#include "support/WebServiceFixture.h"
#include "winhttp.h"

namespace {

using sim::webservice::ParseScenario;

// Outcome of one request: `error` is set only when sending or receiving failed, and then status,
// body and zelcache stay empty.
struct Answer {
    DWORD error = 0;
    DWORD status = 0;
    std::string body;
    std::u16string zelcache;
};

// One GET through the machine's WinHTTP.
Answer Get(const char16_t* host, const char16_t* path) {
    Answer a;
    HINTERNET session =
        WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    HINTERNET connection = WinHttpConnect(session, host, 443, 0);
    HINTERNET request = WinHttpOpenRequest(connection, u"GET", path, nullptr, nullptr, nullptr,
                                           WINHTTP_FLAG_SECURE);
    // `GetLastError` is read at once after the failing call, before any close call can replace it.
    if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        a.error = GetLastError();
    } else {
        // With `WINHTTP_QUERY_FLAG_NUMBER` the status code is written as a DWORD into `a.status`,
        // so the buffer size is that of a DWORD.
        DWORD size = sizeof(a.status);
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                            &a.status, &size, nullptr);
        // The size is in bytes, so 64 UTF-16 units give 128. A missing header, or one too long for
        // the buffer, makes the query fail and leaves `zelcache` empty.
        char16_t value[64] = {};
        size = sizeof(value);
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, u"x-zelcache", value, &size,
                                nullptr)) {
            a.zelcache = value;
        }
        char buffer[4096];
        DWORD read = 0;
        // Reads in 4096-byte chunks until a read returns 0 bytes (end of body) or fails.
        while (WinHttpReadData(request, buffer, sizeof(buffer), &read) && read > 0) {
            a.body.append(buffer, read);
        }
    }
    // Handles are closed innermost first, on the error path as well.
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    return a;
}

// Each malformed text must be refused with a non-empty error: not an object, an empty answer list,
// a status given as text, a drop given as text, an unreadable body file, files without a root, and
// broken JSON.
TEST(ScenarioTest, RefusesMalformedScenarios) {
    const char* bad[] = {
        "[]",
        R"({"routes": {"messages/from-event": []}})",
        R"({"routes": {"messages/from-event": [ {"status": "200"} ]}})",
        R"({"routes": {"messages/from-event": [ {"drop": "sometimes"} ]}})",
        R"({"routes": {"x": [ {"bodyFile": "/nonexistent/zel/file"} ]}})",
        R"({"files": {"prefix": "/vault/"}})",
        "{not json",
    };
    for (const char* json : bad) {
        std::string error;
        EXPECT_FALSE(ParseScenario(json, error).has_value()) << json;
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // A basePath without slashes is given a leading and a trailing slash: "zel/v3" becomes
    // "/zel/v3/".
    auto ok =
        ParseScenario(R"({"basePath": "zel/v3", "routes": {"a": [ {"status": 204} ]}})", error);
    ASSERT_TRUE(ok.has_value()) << error;
    EXPECT_EQ(ok->basePath, "/zel/v3/");
}

class WebServiceSimulatorTest : public zeltest::WebServiceTest {};

TEST_F(WebServiceSimulatorTest, AnswersInScriptedOrderAndRepeatsTheLast) {
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-event": [
        {"status": 200, "body": "{\"one\":1}", "zelcache": "c1"},
        {"status": 204},
        {"status": 503} ]}})");
    // Three scripted answers are served in order, then the last one repeats: the fourth request
    // gets 503 again.
    const DWORD expected[] = {200, 204, 503, 503};
    for (DWORD status : expected) {
        EXPECT_EQ(Get(kHost, u"/zel/v3/messages/from-event").status, status);
    }
    // An empty scenario knows no route, so the same path now gets 404.
    service().SetScenario({});
    EXPECT_EQ(Get(kHost, u"/zel/v3/messages/from-event").status, 404u);
}

TEST_F(WebServiceSimulatorTest, RecordsPathQueryAndHeaders) {
    UseScenario(
        R"({"basePath": "/zel/v3/", "routes": {"messages/from-category": [ {"status": 204} ]}})");
    // The query has a repeated pair and "%26", which is decoded to "&". The multiset keeps both
    // copies of k=v and ignores their order.
    Get(kHost, u"/zel/v3/messages/from-category?category_code=offers&k=v&k=v&e=%26x");
    auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/zel/v3/messages/from-category");
    EXPECT_EQ(requests[0].query,
              (std::multiset<std::pair<std::string, std::string>>{
                  {"category_code", "offers"}, {"k", "v"}, {"k", "v"}, {"e", "&x"}}));
    EXPECT_EQ(requests[0].headers,
              (std::vector<std::pair<std::string, std::string>>{{"Host", "messages.zel.test"}}));
}

TEST_F(WebServiceSimulatorTest, ServesFilesFromItsRootOnly) {
    const std::string files = root() + "/files";
    std::filesystem::create_directories(files + "/sub");
    std::ofstream(files + "/sub/v.db") << "vault bytes";
    std::ofstream(root() + "/secret") << "not served";
    UseScenario(R"({"files": {"prefix": "/vault/", "root": ")" + files + R"("}})");
    Answer ok = Get(kHost, u"/vault/sub/v.db");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "vault bytes");
    // Neither a raw nor a percent-encoded ".." may climb out of the files root to `root()/secret`.
    // A missing file and the bare prefix also give 404.
    EXPECT_EQ(Get(kHost, u"/vault/../secret").status, 404u);
    EXPECT_EQ(Get(kHost, u"/vault/%2E%2E/secret").status, 404u);
    EXPECT_EQ(Get(kHost, u"/vault/missing").status, 404u);
    EXPECT_EQ(Get(kHost, u"/vault/").status, 404u);
}

// The program: port 0 gives a free port on standard output, requests go to the record file,
// SIGTERM ends it cleanly.
TEST_F(WebServiceSimulatorTest, TheProgramServesRecordsAndStopsOnSigterm) {
    const std::string scenarioFile = root() + "/scenario.json";
    const std::string recordFile = root() + "/requests.jsonl";
    std::ofstream(scenarioFile) << R"({"basePath": "/zel/v3/", "routes": {
        "messages/from-current-context": [ {"status": 200, "body": "hello", "zelcache": "z"} ]}})";
    zeltest::ChildProgram program(
        ZEL_PATH_zel_webservice_sim,
        {"serve", "--cert", pki().serverCert, "--key", pki().serverKey, "--scenario", scenarioFile,
         "--record", recordFile, "--port", "0"});
    ASSERT_GT(program.pid(), 0);
    // With `--port 0` the program's first line on standard output is the port it bound. `atoi`
    // gives 0 for anything not numeric, which the next assertion catches.
    const std::string line = program.ReadLine();
    const int programPort = std::atoi(line.c_str());
    ASSERT_GT(programPort, 0) << line;

    // The program serves the test certificate: reach it as other.zel.test.
    std::ofstream(root() + "/settings/winhttp.conf", std::ios::trunc)
        << "ca-bundle = " << pki().caCert
        << "\nconnect-to = other.zel.test:443 127.0.0.1:" << programPort << "\n";
    Answer a = Get(kOtherHost, u"/zel/v3/messages/from-current-context?client_id=c1");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(a.zelcache, u"z");

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    // SIGTERM must end the program with exit code 0.
    EXPECT_EQ(program.Wait(), 0);
    std::ifstream records(recordFile);
    std::string record;
    // The first record line holds the path and each query pair as an array. A header keeps its
    // name with the value replaced by "sent", so the host name never appears.
    ASSERT_TRUE(std::getline(records, record));
    EXPECT_NE(record.find(R"("path":"/zel/v3/messages/from-current-context")"), std::string::npos)
        << record;
    EXPECT_NE(record.find(R"(["client_id","c1"])"), std::string::npos) << record;
    // Header values (the tokens travel there) stay out of the file, which only its owner reads.
    EXPECT_NE(record.find(R"(["Host","sent"])"), std::string::npos) << record;
    EXPECT_EQ(record.find("other.zel.test"), std::string::npos) << record;
    struct stat info {};
    ASSERT_EQ(::stat(recordFile.c_str(), &info), 0);
    // The record file must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
