#pragma once

#include <QString>

#include <memory>

class QLockFile;

namespace quillmark {

// Which running instance sends the shared upload queue: the one that holds a lock file in the
// data folder. Any instance may take it whenever nobody holds it, so the role passes to another
// window when its holder quits or dies (a dead holder's lock is stale at once), instead of being
// decided once at launch. Released when the object goes.
class UploaderRole {
public:
    // An empty path: "uploader.lock" in the application-support folder, decided at the first take.
    explicit UploaderRole(QString lockPath = {});
    ~UploaderRole();
    UploaderRole(const UploaderRole &) = delete;
    UploaderRole &operator=(const UploaderRole &) = delete;

    // True when this process holds the role, after taking it if it was free.
    bool take();
    bool held() const { return held_; }
    void release();

private:
    QString path_;
    std::unique_ptr<QLockFile> lock_;
    bool held_ = false;
};

} // namespace quillmark
