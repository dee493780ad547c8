/*
 * Parses fault rules from JSON, checks them, and keeps them in a table that hands them out one use
 * at a time. faultRuleFromJson fills a FaultRule with defaults and then rejects bad combinations,
 * so every stored rule has a path prefix, a count of at least 1, and either a delay or exactly one
 * action. FaultTable::take scans rules in the order they were added and returns the first match.
 * Each call uses up one of that rule's remaining count, and the rule is erased once the count
 * reaches zero.
 */
#include "faults.h"

#include <stdexcept>

namespace quillmark::devserver {

using json = nlohmann::ordered_json;

namespace {

// A member that is absent or JSON null gives nullopt. A member of the wrong type throws
// json::exception from get, which faultRuleFromJson turns into std::invalid_argument.
template <typename T> std::optional<T> optionalMember(const json &object, const char *name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

} // namespace

// This is a plain prefix test on the raw path, so "/api" matches "/api/chapters" and also
// "/apiary". A rule whose remaining count has reached 0 never matches.
bool FaultRule::matches(std::string_view requestMethod, std::string_view path) const {
    return remaining > 0 && (method.empty() || method == requestMethod) &&
           path.substr(0, pathPrefix.size()) == pathPrefix;
}

// Lists the delay and the action separated by commas. For example, delayMs 250 with status 503
// gives "delay 250 ms, status 503". The result is empty when neither is set.
std::string FaultRule::describe() const {
    std::string text;
    if (delay.count() > 0) text = "delay " + std::to_string(delay.count()) + " ms";
    const auto add = [&](const std::string &part) { text += (text.empty() ? "" : ", ") + part; };
    if (status) add("status " + std::to_string(*status));
    if (closeAfterBodyBytes)
        add("close after " + std::to_string(*closeAfterBodyBytes) + " body bytes");
    if (closeBeforeAnswer) add("close before answering");
    return text;
}

FaultRule faultRuleFromJson(const json &object) {
    if (!object.is_object()) throw std::invalid_argument("a fault is a JSON object");
    FaultRule rule;
    try {
        rule.method = optionalMember<std::string>(object, "method").value_or("");
        // "*" is stored as an empty method, which matches any method; toJson turns it back into
        // "*".
        if (rule.method == "*") rule.method.clear();
        rule.pathPrefix = optionalMember<std::string>(object, "pathPrefix").value_or("");
        rule.remaining = optionalMember<int>(object, "count").value_or(1);
        rule.delay =
            std::chrono::milliseconds(optionalMember<std::int64_t>(object, "delayMs").value_or(0));
        rule.status = optionalMember<int>(object, "status");
        rule.closeAfterBodyBytes = optionalMember<std::uint64_t>(object, "closeAfterBodyBytes");
        rule.closeBeforeAnswer = optionalMember<bool>(object, "closeBeforeAnswer").value_or(false);
        // rawBody is sent as given and wins over body. Otherwise body is serialised JSON of any
        // type, so even a JSON null becomes "null".
        if (const auto raw = optionalMember<std::string>(object, "rawBody")) {
            rule.body = *raw;
        } else if (const auto it = object.find("body"); it != object.end()) {
            rule.body = it->dump();
        }
        rule.contentType =
            optionalMember<std::string>(object, "contentType").value_or("application/json");
    } catch (const json::exception &e) {
        throw std::invalid_argument(std::string("a fault member has the wrong type: ") + e.what());
    }
    // Validation runs only after every member has parsed, so a missing pathPrefix (which defaults
    // to empty) is rejected here.
    if (rule.pathPrefix.empty() || rule.pathPrefix.front() != '/') {
        throw std::invalid_argument("pathPrefix must start with '/'");
    }
    if (rule.remaining < 1) throw std::invalid_argument("count must be at least 1");
    if (rule.delay.count() < 0 || rule.delay > std::chrono::minutes(10)) {
        throw std::invalid_argument("delayMs must be between 0 and 600000");
    }
    if (rule.status && (*rule.status < 100 || *rule.status > 599)) {
        throw std::invalid_argument("status must be an HTTP status code");
    }
    // A delay is not counted as an action, so it may be combined with any one of the three.
    const int actions = (rule.status ? 1 : 0) + (rule.closeAfterBodyBytes ? 1 : 0) +
                        (rule.closeBeforeAnswer ? 1 : 0);
    if (actions > 1) {
        throw std::invalid_argument(
            "choose one of status, closeAfterBodyBytes and closeBeforeAnswer");
    }
    if (actions == 0 && rule.delay.count() == 0)
        throw std::invalid_argument("the fault does nothing");
    // Checks that the member is present, not what value it holds, so a null body without a status
    // is still refused.
    if (!rule.status && (object.contains("body") || object.contains("rawBody"))) {
        throw std::invalid_argument("a body needs a status");
    }
    return rule;
}

json toJson(const FaultRule &rule) {
    return json{{"id", rule.id},
                {"method", rule.method.empty() ? "*" : rule.method},
                {"pathPrefix", rule.pathPrefix},
                {"remaining", rule.remaining},
                {"action", rule.describe()}};
}

// Ids start at 1 and only grow. They are not reused after a rule is erased or after clear().
std::uint64_t FaultTable::add(FaultRule rule) {
    rule.id = nextId_++;
    rules_.push_back(std::move(rule));
    return rules_.back().id;
}

// When rules overlap, the earliest added one shadows the others until it is used up. The copy is
// taken before the decrement, so the caller sees the remaining count as it was before this use.
// For example, a rule with count 1 is returned with remaining 1 and erased from the table.
std::optional<FaultRule> FaultTable::take(std::string_view method, std::string_view path) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (!it->matches(method, path)) continue;
        FaultRule taken = *it;
        if (--it->remaining == 0) rules_.erase(it);
        return taken;
    }
    return std::nullopt;
}

// Unlike take, this uses up nothing.
bool FaultTable::matches(std::string_view method, std::string_view path) const {
    for (const auto &rule : rules_) {
        if (rule.matches(method, path)) return true;
    }
    return false;
}

json FaultTable::toJson() const {
    json list = json::array();
    for (const auto &rule : rules_)
        list.push_back(devserver::toJson(rule));
    return list;
}

} // namespace quillmark::devserver
