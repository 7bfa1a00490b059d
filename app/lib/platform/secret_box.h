#pragma once
// The per-user protection of secrets kept in the configuration: AES-256-GCM under a random key
// stored only for this user (mode 0600) in the data directory.
#include <QString>

#include "models/config.h"

namespace lunvo::app {

class FileSecretBox final : public SecretBox {
public:
  explicit FileSecretBox(QString keyFilePath);
  std::string protect(const std::string& plain) const override;
  std::optional<std::string> unprotect(const std::string& stored) const override;

private:
  const std::vector<unsigned char>& key() const;
  QString m_keyFilePath;
  mutable std::vector<unsigned char> m_key;
};

}  // namespace lunvo::app
