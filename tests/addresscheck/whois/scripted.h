#pragma once

// The whois client over scripted streams, in process: what each server
// answers, by "host:port" (and, where the test says so, by the query line
// it is sent), and what reached it. Searches may run on several threads at
// once: the script takes a lock of its own for every look and change.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addresscheck/whois/client.h"

namespace hostedby::whois {

struct Script {
    struct Answer {
        std::string reply;
        // Replies for particular query lines (without their line end);
        // other lines get `reply`.
        std::map<std::string, std::string> byQuery;
        std::optional<Error> connectError, writeError, readError;
        std::string partial;  // read before readError
        std::chrono::milliseconds connectDelay{0};
    };
    struct Exchange {
        std::string target, sent;
        std::optional<net::Clock::time_point> writeDeadline, readDeadline;
        net::Clock::time_point connected;
    };

    std::map<std::string, Answer> answers;
    // A deque: an exchange stays where it is while others are added.
    std::deque<Exchange> exchanges;
    mutable std::mutex lock;

    // How many exchanges reached `target`.
    std::size_t count(const std::string& target) const {
        const std::lock_guard guard(lock);
        std::size_t n = 0;
        for (const auto& e : exchanges) n += e.target == target ? 1 : 0;
        return n;
    }
};

class ScriptedStream final : public Stream {
public:
    ScriptedStream(Script& script, std::size_t index) : _script(script), _index(index) {}
    void setWriteDeadline(net::Clock::time_point d) override {
        const std::lock_guard guard(_script.lock);
        exchange().writeDeadline = d;
    }
    void setReadDeadline(net::Clock::time_point d) override {
        const std::lock_guard guard(_script.lock);
        exchange().readDeadline = d;
    }
    Status writeAll(std::string_view data) override {
        const std::lock_guard guard(_script.lock);
        exchange().sent.append(data);
        if (answer().writeError) return fail(*answer().writeError);
        return {};
    }
    Status readToEnd(std::string& out, std::size_t limit) override {
        const std::lock_guard guard(_script.lock);
        if (answer().readError) {
            out.append(answer().partial);
            return fail(*answer().readError);
        }
        std::string sent = exchange().sent;
        if (sent.ends_with("\r\n")) sent.resize(sent.size() - 2);
        const auto special = answer().byQuery.find(sent);
        const std::string& reply = special != answer().byQuery.end() ? special->second : answer().reply;
        if (reply.size() > limit - std::min(limit, out.size())) {
            return fail(fmt::format("reply longer than {} bytes", limit), ErrorCode::tooLong);
        }
        out.append(reply);
        return {};
    }

private:
    Script::Exchange& exchange() { return _script.exchanges[_index]; }
    Script::Answer& answer() { return _script.answers[exchange().target]; }
    Script& _script;
    std::size_t _index;
};

inline ClientConfig scriptedConfig(Script& script, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    ClientConfig config;
    config.queryTimeout = timeout;
    config.rootHost = "whois.iana.test";
    config.arinHost = "whois.arin.test";
    config.connect = [&script](std::string_view host, std::string_view port) -> Result<std::unique_ptr<Stream>> {
        const std::string target = fmt::format("{}:{}", host, port);
        std::chrono::milliseconds delay{0};
        {
            const std::lock_guard guard(script.lock);
            delay = script.answers[target].connectDelay;
        }
        if (delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delay);
        const std::lock_guard guard(script.lock);
        auto& answer = script.answers[target];
        script.exchanges.push_back({target, "", std::nullopt, std::nullopt, net::Clock::now()});
        if (answer.connectError) return fail(*answer.connectError);
        return std::make_unique<ScriptedStream>(script, script.exchanges.size() - 1);
    };
    return config;
}

inline std::vector<std::string> sentLines(const Script& script) {
    const std::lock_guard guard(script.lock);
    std::vector<std::string> out;
    for (const auto& e : script.exchanges) out.push_back(e.target + " " + e.sent);
    return out;
}

// The record without its footer, after checking the footer's shape.
inline std::string body(const std::string& record) {
    static const std::regex footer(
        R"(\n\n% Query time: \d+ msec\n% WHEN: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d \S* \d{4}\n$)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(record, m, footer)) << record;
    return m.empty() ? record : record.substr(0, static_cast<std::size_t>(m.position(0)));
}

}  // namespace hostedby::whois
