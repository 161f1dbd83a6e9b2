// Test fixture: a fresh machine whose WinHTTP trusts a test CA made for the test and reaches the
// simulated message web service, on a loopback port, under the names messages.zel.test and
// other.zel.test (port 443, as the system connects).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/MachineModes.h"
#include "support/MachineRootFixture.h"
#include "webservice/simulator/TestPki.h"
#include "webservice/simulator/WebServiceSimulator.h"

namespace zeltest {

class WebServiceTest : public MachineTest {
protected:
    static constexpr const char16_t* kHost = u"messages.zel.test";
    static constexpr const char16_t* kOtherHost = u"other.zel.test";

    void SetUp() override {
        auto pki =
            sim::webservice::MakeTestPki(root() + "/pki", {"messages.zel.test", "other.zel.test"});
        ASSERT_TRUE(pki.has_value());
        pki_ = *pki;
        service_ = std::make_unique<sim::webservice::WebServiceSimulator>(
            pki_.serverCert, pki_.serverKey, sim::webservice::Scenario{});
        port_ = service_->Start();
        ASSERT_GT(port_, 0);
        WriteHttpSettings();
    }

    void TearDown() override {
        if (service_) {
            service_->Stop();
        }
    }

    // Writes the machine's HTTP settings: the test CA, the two names mapped to the simulator,
    // and any further lines.
    void WriteHttpSettings(const std::string& extraLines = "") {
        CreateMachineFolders(root() + "/settings");
        const std::string path = root() + "/settings/winhttp.conf";
        std::ofstream out(path, std::ios::trunc);
        std::filesystem::permissions(path, std::filesystem::perms(0644));
        out << "ca-bundle = " << pki_.caCert << "\n";
        for (const char* host : {"messages.zel.test", "other.zel.test"}) {
            out << "connect-to = " << host << ":443 127.0.0.1:" << port_ << "\n";
        }
        out << extraLines;
    }

    void UseScenario(const std::string& json) {
        std::string error;
        auto scenario = sim::webservice::ParseScenario(json, error);
        ASSERT_TRUE(scenario.has_value()) << error;
        service_->SetScenario(std::move(*scenario));
    }

    // Writes a file under the machine root, making its folder (0755); the file gets mode 0644,
    // or 0600 when it is owner-only (the machine's root-only settings, such as the service
    // keys), whatever the test's umask.
    void WriteMachineFile(const std::string& relative, const std::string& text,
                          bool ownerOnly = false) {
        const std::filesystem::path path = root() + "/" + relative;
        CreateMachineFolders(path.parent_path());
        std::ofstream(path, std::ios::trunc) << text;
        std::filesystem::permissions(path, std::filesystem::perms(ownerOnly ? 0600 : 0644));
    }
    // The service keys the messaging application presents for its tokens.
    void WriteServiceKeys(const std::string& appKey, const std::string& sharedKey) {
        WriteMachineFile("settings/service.keys",
                         "ServiceAppKey=" + appKey + "\nServiceSharedKey=" + sharedKey + "\n",
                         true);
    }

    // A service message of exactly `bytes` bytes (message "msg-1" with a message-container
    // viewer) whose bulk is one long text of its viewer's content, its quotes escaped for the
    // body of a scenario's answer.
    static std::string LongMessageInScenario(size_t bytes) {
        return MessageInScenario(bytes, R"("html":")", 'x', R"("}}]})");
    }

    // The same, its bulk a list of small objects in its viewer's content: a text of a million
    // values at the largest answer's size.
    static std::string SmallObjectsMessageInScenario(size_t bytes) {
        return MessageInScenario(bytes, R"("items":[{})", ',', R"(]}}]})", "{}");
    }

private:
    // The message's head, `bytes` in all with `tail`, filled with `fill` (each followed by
    // `after`), its quotes escaped.
    static std::string MessageInScenario(size_t bytes, const std::string& open, char fill,
                                         const std::string& tail, const std::string& after = "") {
        const std::string head =
            R"({"id":"msg-1","name":"Tip","priority":"P2","is_active":true,)"
            R"("metadata":{"cohort":{"id":3,"name":"Early"},"experiment":{"id":4,"name":"Tips"},)"
            R"("target_segment":{"id":5,"name":"Home"},"session_id":"S-77"},)"
            R"("viewers":[{"type":"message-container-zelviewer","content":{"timeout":30,)" +
            open;
        std::string message = head;
        const size_t bulk = bytes - head.size() - tail.size();
        const std::string unit = std::string(1, fill) + after;
        while (message.size() + unit.size() <= head.size() + bulk) {
            message += unit;
        }
        message.append(head.size() + bulk - message.size(), ' ');
        message += tail;
        std::string escaped;
        escaped.reserve(message.size() + 64);
        for (char c : message) {
            if (c == '"') {
                escaped += '\\';
            }
            escaped += c;
        }
        return escaped;
    }

public:
    sim::webservice::WebServiceSimulator& service() { return *service_; }
    const sim::webservice::PkiFiles& pki() const { return pki_; }
    int port() const { return port_; }

private:
    sim::webservice::PkiFiles pki_;
    std::unique_ptr<sim::webservice::WebServiceSimulator> service_;
    int port_ = 0;
};

}  // namespace zeltest
