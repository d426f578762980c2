/*
 * Picks where secrets are kept when the program starts: the desktop keyring when probe finds it
 * answering and unlocked, otherwise the JSON file, and logs which one was chosen and why.
 */
#include "platform/secrets/open_secret_store.h"

#include "platform/files/paths.h"
#include "platform/secrets/file_secret_store.h"
#include "platform/secrets/libsecret_store.h"

namespace deskwave {

std::shared_ptr<SecretStore> openSecretStore(std::function<void(const std::string&)> log,
                                             const std::filesystem::path& fallbackFile,
                                             std::chrono::milliseconds probeTimeout) {
  std::string why;
  if (LibsecretStore::probe(probeTimeout, &why)) {
    if (log) log("Secrets: kept in the desktop keyring");
    return std::make_shared<LibsecretStore>(std::move(log));
  }
  if (log) log("Secrets: kept in " + fallbackFile.string() + " (no keyring answered: " + why + ")");
  return std::make_shared<FileSecretStore>(fallbackFile, std::move(log));
}

std::shared_ptr<SecretStore> openSecretStore(std::function<void(const std::string&)> log) {
  // Without an explicit file, the secrets file of the configuration folder taken from the
  // environment is used.
  return openSecretStore(std::move(log), secretsFile(Paths::fromEnvironment().configDir));
}

}  // namespace deskwave
