/*
 * Maps an exception to a sentence the user can act on. userTextFor rethrows the captured exception
 * and lets its catch clauses pick a fixed text by type. The types with their own text are network
 * errors, unreadable replies, file-system errors and SQLite errors. File errors are narrowed
 * further by errno through fileText. Any other exception gives no text, so its own message stays
 * in use.
 */
#include "core/user_text.h"

#include <sqlite3.h>

#include <cerrno>

#include "core/http_errors.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

constexpr const char *kUnreachable =
    "Quillmark could not be reached. Check your internet connection; Quillmark Recorder tries "
    "again on its own.";
constexpr const char *kNotSecure =
    "The connection to Quillmark could not be verified as secure. Check this computer's date and "
    "time, or try another network.";
constexpr const char *kUnreadable =
    "Quillmark sent an answer this version of Quillmark Recorder cannot read. Try again later; if "
    "it keeps happening, update Quillmark Recorder.";
constexpr const char *kDiskFull =
    "The disk is full. Free some space, then try again; nothing recorded so far is lost.";

// Groups errno values into advice. ENOSPC and EDQUOT share the disk-full sentence with
// SQLITE_FULL, and any errno not listed gets the general read/write sentence.
std::string fileText(int osErrno) {
    switch (osErrno) {
    case ENOSPC:
    case EDQUOT:
        return kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return "Quillmark Recorder is not allowed to use one of its files. Check that its data "
               "folder belongs to you and is writable.";
    case ENOENT:
        return "A file Quillmark Recorder needs is missing. If you moved or deleted recordings by "
               "hand, put them back or remove the recording in the app.";
    case ENOTDIR:
    case EISDIR:
        return "Something else is in the way of a file or folder Quillmark Recorder needs in its "
               "data folder. Move it away and start the app again.";
    default:
        return "A file of Quillmark Recorder could not be read or written. Check the disk, then "
               "try again.";
    }
}

} // namespace

std::optional<std::string> userTextFor(std::exception_ptr error) {
    try {
        // Rethrowing lets ordinary catch clauses test the type of the stored exception.
        std::rethrow_exception(error);
    } catch (const HttpRequestError &e) {
        // The connection error and the three timeouts all mean the service was not reached. Every
        // other kind gets the generic sentence about an incomplete request.
        switch (e.kind()) {
        case HttpErrorKind::connectionError:
        case HttpErrorKind::connectionTimeout:
        case HttpErrorKind::sendTimeout:
        case HttpErrorKind::receiveTimeout:
            return kUnreachable;
        case HttpErrorKind::badCertificate:
            return kNotSecure;
        default:
            return std::string(
                "The request to Quillmark did not complete. Try again; Quillmark Recorder retries "
                "uploads on its own.");
        }
    } catch (const SocketException &) {
        return kUnreachable;
    } catch (const ReplyFormatError &) {
        return kUnreadable;
    } catch (const ReplyTypeError &) {
        return kUnreadable;
    } catch (const HttpException &) {
        return kUnreadable;
    } catch (const FileSystemError &e) {
        return fileText(e.osErrno());
    } catch (const DatabaseError &e) {
        // code() may be an extended result code whose low byte is the primary code, so masking
        // with 0xFF counts any extended code based on SQLITE_FULL as a full disk.
        if ((e.code() & 0xFF) == SQLITE_FULL) return kDiskFull;
        return std::string("The recordings database could not be read or written. Check the disk, "
                           "then start Quillmark Recorder again.");
    } catch (...) {
        // Any other exception returns nothing, so the caller keeps that exception's own text.
        return std::nullopt;
    }
}

} // namespace quillmark
