#include "update/self_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "http/transport.h"
#include "update/minisign.h"
#include "update/version.h"

namespace quillory {

namespace {

// The platform this executable was compiled for, as release assets name it.
constexpr const char* kOS = "linux";
#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__x86_64__)
constexpr const char* kArch = "amd64";
#else
#error "unknown processor architecture: add its release name"
#endif

struct GiteaAsset {
  std::string Name;
  std::string BrowserDownloadURL;
};

struct GiteaRelease {
  std::string TagName;
  std::vector<GiteaAsset> Assets;
};

constexpr TextField<GiteaAsset> kAsset[] = {
    {"name", decoding::member<&GiteaAsset::Name>},
    {"browser_download_url", decoding::member<&GiteaAsset::BrowserDownloadURL>},
};
constexpr TextField<GiteaRelease> kRelease[] = {
    {"tag_name", decoding::member<&GiteaRelease::TagName>},
    {"assets", decoding::array<&GiteaRelease::Assets, kAsset>},
};

// The first asset of that exact name, if it has an address; a later asset of
// the same name is never considered.
const GiteaAsset* findAsset(const GiteaRelease& release, std::string_view name) {
  for (const GiteaAsset& asset : release.Assets) {
    if (asset.Name == name) return asset.BrowserDownloadURL.empty() ? nullptr : &asset;
  }
  return nullptr;
}

// "path" may also be two paths, as the link and rename calls take them. The
// system's reason is in lower case, the form users know from other tools'
// messages ("permission denied", "no such file or directory").
Error pathError(std::string_view operation, const std::string& path, int error) {
  std::string reason = std::strerror(error);
  for (char& c : reason) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Error(std::string(operation) + " " + path + ": " + reason);
}

// Lexical clean of a path: repeated separators collapsed, "." dropped, ".."
// resolved against the element before it, no "/" at the end but the root's;
// the file system is not consulted.
std::string cleanPath(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  // lexically_normal keeps a directory's final "/", and makes "///" "//".
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Result<std::string> targetPath(const std::string& link) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return pathError("readlink", link, errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string_view path(buffer.data(), static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
      if (path.starts_with(kDeleted)) path.remove_prefix(kDeleted.size());
      return cleanPath(path);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Writes the whole content to a new file beside the target and moves it over
// the target in one rename, so that the target's path always names a whole
// executable: the old one until the rename, the new one after it. The old
// executable is kept under the old name until the move succeeded.
Result<void> replaceExecutable(const std::string& link, const std::string& firstTarget, std::string_view content) {
  const std::filesystem::path targetFile(firstTarget);
  const std::string directory = cleanPath(targetFile.parent_path().string());
  const std::string name = targetFile.filename().string();
  const std::string newPath = cleanPath(directory + "/." + name + ".new");
  const std::string oldPath = cleanPath(directory + "/." + name + ".old");

  // Two updates of one directory would share the new and old files; the
  // second one gives up at once. Locking the directory itself leaves no lock
  // file behind, and the lock ends with the process whatever way it ends.
  // Where the file system cannot lock a directory (NFS and SMB lock only
  // files open for writing) the update goes on unlocked rather than never.
  UniqueFD lock(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return pathError("open", directory, errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error("otra actualización ya está en curso en " + directory);
    if (errno != EBADF && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
      return pathError("flock", directory, errno);
    }
  }

  // The new executable gets the running one's permissions. The kernel's link
  // reaches the running file even once it is deleted; the file at the
  // target's path stands in where the link leads nowhere.
  struct stat running {};
  if (::stat(link.c_str(), &running) != 0 && ::stat(firstTarget.c_str(), &running) != 0) {
    return pathError("stat", firstTarget, errno);
  }
  const mode_t mode = running.st_mode & 0777;

  // A file (or link) left at the new name is never written through: it goes,
  // and the new file is one this run created itself.
  std::ignore = ::unlink(newPath.c_str());
  UniqueFD file(::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return pathError("open", newPath, errno);
  // The creation mask would take bits away from what the executable has.
  if (::fchmod(file.get(), mode) != 0) return pathError("chmod", newPath, errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", newPath, errno);
    written += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so that a crash cannot leave a truncated
  // executable under the target's name.
  if (::fsync(file.get()) != 0) return pathError("sync", newPath, errno);
  file.reset();

  Result<std::string> target = targetPath(link);
  if (!target) return target.error();

  std::ignore = ::unlink(oldPath.c_str());
  // A second name for the old executable keeps it at the target's path too.
  // Where the file system has no hard links (these errors, as opposed to a
  // fault of this directory), the old file is skipped: the one rename below
  // replaces the target whole or not at all, so the path is never empty.
  if (::link(target->c_str(), oldPath.c_str()) != 0) {
    const int reason = errno;
    if (reason != EPERM && reason != EXDEV && reason != EMLINK && reason != EOPNOTSUPP && reason != ENOSYS) {
      return pathError("link", *target + " " + oldPath, reason);
    }
  }
  const int renameError = ::rename(newPath.c_str(), target->c_str()) == 0 ? 0 : errno;
  std::ignore = ::unlink(oldPath.c_str());
  if (renameError != 0) return pathError("rename", newPath + " " + *target, renameError);
  return ok();
}

// A signature is for one asset of one release when its trusted comment says
// so: minisign writes "file:<name>", and the release script adds
// "tag:<tag>", so that no signed build passes for another platform's or,
// under a newer tag, for a newer one. A comment naming neither binds nothing.
Result<void> checkSignedFor(std::string_view comment, std::string_view assetName, std::string_view tag) {
  while (!comment.empty()) {
    const std::size_t begin = comment.find_first_not_of(" \t");
    if (begin == std::string_view::npos) break;
    comment.remove_prefix(begin);
    const std::string_view token = comment.substr(0, comment.find_first_of(" \t"));
    comment.remove_prefix(token.size());
    const struct {
      std::string_view Key, Expected, What;
    } kBindings[] = {{"file:", assetName, "otro archivo"}, {"tag:", tag, "otra versión"}};
    for (const auto& b : kBindings) {
      if (token.starts_with(b.Key) && token.substr(b.Key.size()) != b.Expected) {
        return Error("la firma corresponde a " + std::string(b.What) + " (" + std::string(token) + ", se esperaba " +
                     std::string(b.Expected) + ")");
      }
    }
  }
  return ok();
}

// What fails an answer before its body is looked at: a request that got no
// status line and headers, or whose body passed its bound (its error after
// failed), or a status other than 200 (after status). The status is judged
// before the body, so that an answer other than 200 fails by its status even
// when its body broke off or passed its bound.
std::optional<Error> badAnswer(const Result<HTTPResponse, HTTPFailure>& answer, std::string_view failed,
                               std::string_view status) {
  if (!answer && answer.error().Stage != HTTPStage::Read) return answer.error().Cause.wrap(failed);
  const long code = answer ? answer->Status : answer.error().Status;
  if (code != 200) return Error(std::string(status) + std::to_string(code));
  if (!answer && answer.error().TooLarge) return answer.error().Cause.wrap(failed);
  return std::nullopt;
}

Result<void> runUpdate(const UpdateSettings& settings, Transport& http) {
  auto print = [&settings](std::string_view text) {
    if (settings.Print) return settings.Print(text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  // The update runs to its end: SIGINT and SIGTERM keep their default effect.
  const std::stop_token stop;

  if (settings.GiteaURL.empty() || settings.RepoOwner.empty() || settings.RepoName.empty()) {
    return Error("GiteaURL, RepoOwner y RepoName deben estar definidos vía -ldflags");
  }

  const std::string releaseURL =
      settings.GiteaURL + "/api/v1/repos/" + settings.RepoOwner + "/" + settings.RepoName + "/releases/latest";
  constexpr std::string_view kUnreadable = "error parseando respuesta de Gitea: ";
  Result<HTTPResponse, HTTPFailure> answer = http.send(stop, {"GET", releaseURL, {}, "", kMaxReleaseAnswerBytes});
  if (auto fault = badAnswer(answer, "error consultando Gitea: ", "gitea respondió con código ")) return *fault;
  // A body cut short is met while decoding, as when reading from the stream.
  if (!answer) return answer.error().Cause.wrap(kUnreadable);

  GiteaRelease release;
  if (Result<void> r = decodeText(answer->Body, release, kRelease, TrailingText::Ignored); !r) {
    return r.error().wrap(kUnreadable);
  }

  Result<bool> newer = versionNewer(release.TagName, settings.Version);
  if (!newer) return newer.error().wrap("error comparando versiones: ");
  if (!*newer) {
    print("Ya estás en la última versión: " + settings.Version + "\n");
    return ok();
  }

  const std::string platform = std::string(kOS) + "/" + kArch;
  const std::string assetName = std::string("quillory_") + kOS + "_" + kArch;
  const GiteaAsset* asset = findAsset(release, assetName);
  if (asset == nullptr) return Error("no se encontró asset para la plataforma " + platform);

  const GiteaAsset* signatureAsset = findAsset(release, assetName + ".minisig");
  if (signatureAsset == nullptr) return Error("no se encontró firma para la plataforma " + platform);
  Result<HTTPResponse, HTTPFailure> signature =
      http.send(stop, {"GET", signatureAsset->BrowserDownloadURL, {}, "", settings.MaxSignatureBytes});
  if (auto fault = badAnswer(signature, "error descargando firma: ", "error descargando firma: código ")) return *fault;
  if (!signature) return signature.error().Cause.wrap("error descargando firma: ");

  print("Actualizando de " + settings.Version + " a " + escapedText(release.TagName, Escaping::Bare) + "...\n");

  Result<HTTPResponse, HTTPFailure> download =
      http.send(stop, {"GET", asset->BrowserDownloadURL, {}, "", settings.MaxAssetBytes});
  if (auto fault = badAnswer(download, "error descargando asset: ", "error descargando asset: código ")) return *fault;

  constexpr std::string_view kApplying = "error aplicando actualización: ";
  Result<std::string> target = targetPath(settings.ExecutableLink);
  if (!target) return target.error().wrap(kApplying);
  // A body cut short is met while applying, as when reading the asset from the stream.
  if (!download) return download.error().Cause.wrap(kApplying);
  const std::string& content = download->Body;

  Result<std::string> comment = verifyMinisign(settings.ReleasePublicKey, signature->Body, content);
  Result<void> bound = comment ? checkSignedFor(*comment, assetName, release.TagName) : Result<void>(comment.error());
  if (!bound) return bound.error().wrap("error verificando firma: ");

  if (Result<void> replaced = replaceExecutable(settings.ExecutableLink, *target, content); !replaced) {
    return replaced.error().wrap(kApplying);
  }

  print("Actualizado exitosamente a " + escapedText(release.TagName, Escaping::Bare) + "\n");
  return ok();
}

}  // namespace

Result<void> doUpdate(const UpdateSettings& settings, Transport& http) {
  Result<void> updated = runUpdate(settings, http);
  // Error texts quote names, addresses and tags the release server chose.
  if (!updated) return Error(escapedText(updated.error().text(), Escaping::Bare));
  return ok();
}

}  // namespace quillory
