/*
 * Keeps the recorder's last choices as a small JSON object. `choicesFromText` and `choicesText`
 * convert between the struct and the text, and the store reads the file whole and writes it
 * through QSaveFile. Reading accepts only well-formed, non-empty string members; anything else
 * reads as not remembered.
 */
#include "services/recorder_choices.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "core/app_paths.h"
#include "core/logging.h"

namespace quillmark {

namespace {

// 64 KiB: a file larger than this is not read at all, and `read` returns empty choices.
constexpr qint64 kMaxBytes = 64 * 1024;

QString choicesPath() { return appSupportDirectory() + QStringLiteral("/recorder_choices.json"); }

// Only a non-empty string counts. A missing key, a number, null or "" all give nullopt.
std::optional<std::string> text(const nlohmann::json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

RecorderChoices choicesFromText(std::string_view content) {
    // Parsed with exceptions off: text that is not JSON yields a discarded value, which fails the
    // object test and gives empty choices.
    const auto json = nlohmann::json::parse(content.begin(), content.end(), nullptr, false);
    if (!json.is_object()) return {};
    RecorderChoices choices;
    const auto id = text(json, "campaignId");
    // The campaign needs an id. The name falls back to the id, so {"campaignId":"c1"} gives the
    // name "c1".
    if (id) choices.campaign = CampaignSummary{*id, text(json, "campaignName").value_or(*id)};
    choices.captureMode = text(json, "captureMode");
    // Any mode other than the two known values, for example "appOnly", is dropped rather than
    // kept.
    if (choices.captureMode != "micOnly" && choices.captureMode != "micPlusAppAudio") choices.captureMode.reset();
    choices.appExecutable = text(json, "appExecutable");
    choices.microphone = text(json, "microphone");
    return choices;
}

std::string choicesText(const RecorderChoices &choices) {
    nlohmann::json json = nlohmann::json::object();
    if (choices.campaign) {
        json["campaignId"] = choices.campaign->id;
        json["campaignName"] = choices.campaign->name;
    }
    if (choices.captureMode) json["captureMode"] = *choices.captureMode;
    if (choices.appExecutable) json["appExecutable"] = *choices.appExecutable;
    if (choices.microphone) json["microphone"] = *choices.microphone;
    // Indented by two spaces and ending in a newline. Empty optionals write no key at all, so an
    // empty struct gives "{}".
    return json.dump(2) + "\n";
}

RecorderChoices RecorderChoicesStore::read() const {
    QFile file(choicesPath());
    // A file that fails to open, is not a regular file, or is over kMaxBytes all read as empty
    // choices.
    if (openRegularFile(file) != OpenedFile::opened || file.size() > kMaxBytes) return {};
    const QByteArray content = file.readAll();
    return choicesFromText(std::string_view(content.constData(), std::size_t(content.size())));
}

void RecorderChoicesStore::write(const RecorderChoices &choices) const {
    const std::string content = choicesText(choices);
    ensureDirectory(appSupportDirectory());
    QSaveFile file(choicesPath());
    // QSaveFile replaces the file only on `commit`. A failed open, a short write or a failed
    // commit leaves the old file in place, and the failure is only logged.
    if (!file.open(QIODevice::WriteOnly) || file.write(content.data(), qint64(content.size())) != qint64(content.size()) ||
        !file.commit()) {
        qCWarning(lcCore).noquote() << "Cannot remember the last choices:" << file.errorString();
    }
}

} // namespace quillmark
