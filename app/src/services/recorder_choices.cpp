#include "services/recorder_choices.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "core/app_paths.h"
#include "core/logging.h"

namespace quillmark {

namespace {

constexpr qint64 kMaxBytes = 64 * 1024;

QString choicesPath() { return appSupportDirectory() + QStringLiteral("/recorder_choices.json"); }

std::optional<std::string> text(const nlohmann::json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

RecorderChoices RecorderChoicesStore::read() const {
    QFile file(choicesPath());
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxBytes) return {};
    const QByteArray content = file.readAll();
    const auto json = nlohmann::json::parse(content.constData(), content.constData() + content.size(), nullptr, false);
    if (!json.is_object()) return {};
    RecorderChoices choices;
    const auto id = text(json, "campaignId");
    if (id) choices.campaign = CampaignSummary{*id, text(json, "campaignName").value_or(*id)};
    choices.captureMode = text(json, "captureMode");
    if (choices.captureMode != "micOnly" && choices.captureMode != "micPlusAppAudio") choices.captureMode.reset();
    choices.appExecutable = text(json, "appExecutable");
    choices.microphone = text(json, "microphone");
    return choices;
}

void RecorderChoicesStore::write(const RecorderChoices &choices) const {
    nlohmann::json json = nlohmann::json::object();
    if (choices.campaign) {
        json["campaignId"] = choices.campaign->id;
        json["campaignName"] = choices.campaign->name;
    }
    if (choices.captureMode) json["captureMode"] = *choices.captureMode;
    if (choices.appExecutable) json["appExecutable"] = *choices.appExecutable;
    if (choices.microphone) json["microphone"] = *choices.microphone;
    const std::string content = json.dump(2) + "\n";
    ensureDirectory(appSupportDirectory());
    QSaveFile file(choicesPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(content.data(), qint64(content.size())) != qint64(content.size()) ||
        !file.commit()) {
        qCWarning(lcCore).noquote() << "Cannot remember the last choices:" << file.errorString();
    }
}

} // namespace quillmark
