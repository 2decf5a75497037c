#include "update/self_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/json.h"
#include "http/transport.h"
#include "update/minisign.h"
#include "update/version.h"

namespace quillory {

namespace {

struct GiteaAsset {
  std::string Name;
  std::string BrowserDownloadURL;
};

struct GiteaRelease {
  std::string TagName;
  std::vector<GiteaAsset> Assets;
};

Result<GiteaRelease> decodeRelease(const json::value& value) {
  GiteaRelease release;
  RecordReader reader(value, "");
  reader.string("tag_name", release.TagName);
  reader.array("assets", [&](const json::value& element, const std::string& path) -> Result<void> {
    GiteaAsset asset;
    RecordReader fields(element, path);
    fields.string("name", asset.Name);
    fields.string("browser_download_url", asset.BrowserDownloadURL);
    if (Result<void> r = fields.status(); !r) return r;
    release.Assets.push_back(std::move(asset));
    return ok();
  });
  if (Result<void> r = reader.status(); !r) return r.error();
  return release;
}

// The first asset of that exact name, if it has an address; a later asset of
// the same name is never considered.
const GiteaAsset* findAsset(const GiteaRelease& release, std::string_view name) {
  for (const GiteaAsset& asset : release.Assets) {
    if (asset.Name == name) return asset.BrowserDownloadURL.empty() ? nullptr : &asset;
  }
  return nullptr;
}

// The system's reason in lower case, the form users know from other tools'
// messages ("permission denied", "no such file or directory").
std::string reasonText(int error) {
  std::string text = std::strerror(error);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Error pathError(std::string_view operation, const std::string& path, int error) {
  return Error(std::string(operation) + " " + path + ": " + reasonText(error));
}

// Lexical clean of a path: repeated separators collapsed, "." dropped, ".."
// resolved against the element before it; the file system is not consulted.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
    } else if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += "/";
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string directoryOf(const std::string& cleaned) {
  const std::size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(cleaned).substr(0, slash + 1));
}

std::string lastElementOf(const std::string& cleaned) {
  const std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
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

class UniqueFD {
 public:
  explicit UniqueFD(int fd) : fd_(fd) {}
  ~UniqueFD() { reset(); }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) std::ignore = ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes the whole content to a new file beside the target and moves it into
// place, keeping the previous executable under the old name until the move
// succeeded.
Result<void> replaceExecutable(const std::string& link, const std::string& firstTarget, std::string_view content) {
  const std::string directory = directoryOf(firstTarget);
  const std::string name = lastElementOf(firstTarget);
  const std::string newPath = cleanPath(directory + "/." + name + ".new");
  const std::string oldPath = cleanPath(directory + "/." + name + ".old");

  UniqueFD file(::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (file.get() < 0) return pathError("open", newPath, errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", newPath, errno);
    written += static_cast<std::size_t>(n);
  }
  // On disk before the renames, so that a crash cannot leave a truncated
  // executable under the target's name.
  if (::fsync(file.get()) != 0) return pathError("sync", newPath, errno);
  file.reset();

  Result<std::string> target = targetPath(link);
  if (!target) return target.error();

  std::ignore = ::unlink(oldPath.c_str());
  if (::rename(target->c_str(), oldPath.c_str()) != 0) {
    return Error("rename " + *target + " " + oldPath + ": " + reasonText(errno));
  }
  if (::rename(newPath.c_str(), target->c_str()) != 0) {
    const int reason = errno;
    std::ignore = ::rename(oldPath.c_str(), target->c_str());
    return Error("rename " + newPath + " " + *target + ": " + reasonText(reason));
  }
  std::ignore = ::unlink(oldPath.c_str());
  return ok();
}

void printToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view platformOS() { return "linux"; }

std::string_view platformArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
#error "unknown processor architecture: add its release name"
#endif
}

UpdateSettings buildUpdateSettings() {
  UpdateSettings settings;
  settings.GiteaURL = settings::GiteaURL;
  settings.RepoOwner = settings::RepoOwner;
  settings.RepoName = settings::RepoName;
  settings.ReleasePublicKey = settings::ReleasePublicKey;
  settings.Version = settings::Version;
  return settings;
}

Result<void> doUpdate() { return doUpdate(buildUpdateSettings()); }

Result<void> doUpdate(const UpdateSettings& settings) {
  const auto print = settings.Print ? settings.Print : printToStdout;
  // The update runs to its end: SIGINT and SIGTERM keep their default effect.
  const std::stop_token stop;

  if (settings.GiteaURL.empty() || settings.RepoOwner.empty() || settings.RepoName.empty()) {
    return Error("GiteaURL, RepoOwner y RepoName deben estar definidos vía -ldflags");
  }

  const std::string releaseURL =
      settings.GiteaURL + "/api/v1/repos/" + settings.RepoOwner + "/" + settings.RepoName + "/releases/latest";
  Result<HTTPResponse, HTTPFailure> answer = transport().send(stop, {"GET", releaseURL, {}, ""});
  if (!answer) {
    // A body cut short is met while decoding, as when reading from the stream.
    if (answer.error().Stage == HTTPStage::Read) {
      return answer.error().Cause.wrap("error parseando respuesta de Gitea: ");
    }
    return answer.error().Cause.wrap("error consultando Gitea: ");
  }
  if (answer->Status != 200) return Error("gitea respondió con código " + std::to_string(answer->Status));

  Result<json::value> parsed = parseFirstJSON(answer->Body);
  if (!parsed) return parsed.error().wrap("error parseando respuesta de Gitea: ");
  Result<GiteaRelease> release = decodeRelease(*parsed);
  if (!release) return release.error().wrap("error parseando respuesta de Gitea: ");

  Result<bool> newer = versionNewer(release->TagName, settings.Version);
  if (!newer) return newer.error().wrap("error comparando versiones: ");
  if (!*newer) {
    print("Ya estás en la última versión: " + settings.Version + "\n");
    return ok();
  }

  const std::string platform = std::string(platformOS()) + "/" + std::string(platformArch());
  const std::string assetName = "quillory_" + std::string(platformOS()) + "_" + std::string(platformArch());
  const GiteaAsset* asset = findAsset(*release, assetName);
  if (asset == nullptr) return Error("no se encontró asset para la plataforma " + platform);

  const GiteaAsset* signatureAsset = findAsset(*release, assetName + ".minisig");
  if (signatureAsset == nullptr) return Error("no se encontró firma para la plataforma " + platform);
  Result<HTTPResponse, HTTPFailure> signature =
      transport().send(stop, {"GET", signatureAsset->BrowserDownloadURL, {}, ""});
  if (!signature) return signature.error().Cause.wrap("error descargando firma: ");
  if (signature->Status != 200) return Error("error descargando firma: código " + std::to_string(signature->Status));

  print("Actualizando de " + settings.Version + " a " + release->TagName + "...\n");

  Result<HTTPResponse, HTTPFailure> download = transport().send(stop, {"GET", asset->BrowserDownloadURL, {}, ""});
  std::optional<Error> readFailure;
  if (!download) {
    if (download.error().Stage != HTTPStage::Read) return download.error().Cause.wrap("error descargando asset: ");
    readFailure = download.error().Cause;
  } else if (download->Status != 200) {
    return Error("error descargando asset: código " + std::to_string(download->Status));
  }

  Result<std::string> target = targetPath(settings.ExecutableLink);
  if (!target) return target.error().wrap("error aplicando actualización: ");
  if (readFailure) return readFailure->wrap("error aplicando actualización: ");
  const std::string& content = download->Body;

  if (Result<void> verified = verifyMinisign(settings.ReleasePublicKey, signature->Body, content); !verified) {
    return verified.error().wrap("error verificando firma: ");
  }

  if (Result<void> replaced = replaceExecutable(settings.ExecutableLink, *target, content); !replaced) {
    return replaced.error().wrap("error aplicando actualización: ");
  }

  print("Actualizado exitosamente a " + release->TagName + "\n");
  return ok();
}

}  // namespace quillory
