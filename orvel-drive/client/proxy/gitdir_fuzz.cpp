// Fuzz target of the "git_dir" attribute and the remote URL checks. The
// input is a logical path, a newline and an attribute value; the value and
// every URL in it also go through the URL checks on their own.
//
// Checked: nothing throws; a custom-valid URL is standard-valid; a valid
// URL has an http(s) scheme and an authority without user information; a
// decoded value survives writing and reading again; each binding yields
// at most one root or hold, and every root lies inside its own volume's
// folder, never in another volume's, with a remote its mode accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/gitbinds.h"

namespace {

using orveldrive::proxy::GitBindEnvironment;
using orveldrive::proxy::GitDirBindConfig;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckURL(std::string_view url) {
  const bool standard = orveldrive::proxy::ValidGitRemoteURL(url);
  const bool custom = orveldrive::proxy::ValidCustomGitRemoteURL(url);
  Check(!custom || standard);
  if (!standard) return;
  const size_t colon = url.find("://");
  Check(colon != std::string_view::npos);
  const std::string scheme = base::LowerASCII(url.substr(0, colon));
  Check(scheme == "http" || scheme == "https");
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  Check(!authority.empty() && authority.find('@') == std::string_view::npos);
  Check(!custom || url.find('?') == std::string_view::npos);
}

bool Below(std::string_view parent, std::string_view child) {
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Warnings go to a fresh sink per run, so that it never grows.
  orveldrive::logs::SetOutput(std::make_shared<base::MemoryWriter>());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string path(cut == std::string_view::npos ? std::string_view() : input.substr(0, cut));
  const std::string value(cut == std::string_view::npos ? input : input.substr(cut + 1));

  CheckURL(input);
  CheckURL(value);
  std::optional<GitDirBindConfig> cfg = orveldrive::proxy::ParseGitDirBindConfig(value);
  if (cfg) {
    CheckURL(cfg->RemoteURL);
    CheckURL(cfg->CustomRemoteURL);
    base::json again = {{"schema_version", cfg->SchemaVersion},   {"binding_id", cfg->BindingID},
                        {"repository_id", cfg->RepositoryID},     {"device_id", cfg->DeviceID},
                        {"remote_url", cfg->RemoteURL},           {"custom_remote_url", cfg->CustomRemoteURL}};
    std::optional<GitDirBindConfig> back = orveldrive::proxy::ParseGitDirBindConfig(base::MarshalJSON(again));
    Check(back && back->SchemaVersion == cfg->SchemaVersion && back->BindingID == cfg->BindingID &&
          back->RepositoryID == cfg->RepositoryID && back->DeviceID == cfg->DeviceID &&
          back->RemoteURL == cfg->RemoteURL && back->CustomRemoteURL == cfg->CustomRemoteURL);
  }

  // Volume 1 is mounted as "docs" without a folder of its own; volume 2's
  // folder is "/S/docs/inner", inside where volume 1's would go.
  GitBindEnvironment env;
  env.local_root = "/S";
  env.device_id = "dev";
  env.mount_name = [](int64_t id) -> std::optional<std::string> {
    if (id == 1) return std::string("docs");
    if (id == 2) return std::string("other");
    return std::nullopt;
  };
  env.folders = {{2, "/S/docs/inner"}};
  for (int64_t volume : {1, 2, 3}) {
    auto plan = orveldrive::proxy::PlanGitBinds({{volume, path, value}}, env);
    Check(plan.roots.size() + plan.holds.size() <= 1);
    for (const auto& r : plan.roots) {
      Check(r.VolumeID == volume && r.DeviceID == "dev");
      const std::string own = volume == 1 ? "/S/docs" : "/S/docs/inner";
      Check(r.BindTarget == own || Below(own, r.BindTarget));
      if (volume == 1) Check(r.BindTarget != "/S/docs/inner" && !Below("/S/docs/inner", r.BindTarget));
      if (r.Mode == orveldrive::gitbind::InitMode::kLocalCustom) {
        Check(orveldrive::proxy::ValidCustomGitRemoteURL(r.RemoteURL));
      } else {
        Check(r.Mode == orveldrive::gitbind::InitMode::kLocal && orveldrive::proxy::ValidGitRemoteURL(r.RemoteURL));
      }
    }
    Check(volume != 3 || plan.roots.empty());  // not mounted
  }
  return 0;
}
