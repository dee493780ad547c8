#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::devserver {

// One injected fault: applies to the next `remaining` requests whose method and path match.
// A delay may accompany any action; at most one action (status, drop after body bytes, drop before
// answering) is set.
struct FaultRule {
    std::uint64_t id = 0;
    std::string method; // empty: any method
    std::string pathPrefix;
    int remaining = 1;
    std::chrono::milliseconds delay{0};
    std::optional<int> status;
    std::string body;        // sent with `status`
    std::string contentType; // of `body`
    std::optional<std::uint64_t> closeAfterBodyBytes;
    bool closeBeforeAnswer = false;

    bool matches(std::string_view requestMethod, std::string_view path) const;
    std::string describe() const;
};

// Throws std::invalid_argument with a message for the client when the rule is malformed.
FaultRule faultRuleFromJson(const nlohmann::ordered_json &json);
nlohmann::ordered_json toJson(const FaultRule &rule);

// Not thread-safe: the server guards it with its state lock.
class FaultTable {
public:
    std::uint64_t add(FaultRule rule);
    // The first matching rule, counted as used; nullopt when none matches.
    std::optional<FaultRule> take(std::string_view method, std::string_view path);
    bool matches(std::string_view method, std::string_view path) const;
    nlohmann::ordered_json toJson() const;
    void clear() { rules_.clear(); }

private:
    std::vector<FaultRule> rules_;
    std::uint64_t nextId_ = 1;
};

} // namespace quillmark::devserver
