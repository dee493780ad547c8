#include "services/uploader_role.h"

#include <QLockFile>

#include "core/app_paths.h"
#include "core/logging.h"

namespace quillmark {

UploaderRole::UploaderRole(QString lockPath) : path_(std::move(lockPath)) {}

UploaderRole::~UploaderRole() { release(); }

bool UploaderRole::take() {
    if (held_) return true;
    if (!lock_) {
        if (path_.isEmpty()) path_ = appSupportDirectory() + QStringLiteral("/uploader.lock");
        lock_ = std::make_unique<QLockFile>(path_);
        // Only a holder that is gone frees the role; a live one may upload for hours.
        lock_->setStaleLockTime(0);
    }
    held_ = lock_->tryLock(0);
    if (held_) qCInfo(lcUpload) << "this window sends the upload queue";
    return held_;
}

void UploaderRole::release() {
    if (held_ && lock_) lock_->unlock();
    held_ = false;
}

} // namespace quillmark
