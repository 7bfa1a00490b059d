/*
 * Encrypts and decrypts secrets with AES-256-GCM under a key read from a file, or made and saved
 * there when no usable one is found. protect and unprotect both get the key from key(), which
 * keeps it in m_key after the first use. They share one layout, Base64 over a 12-byte nonce, the
 * ciphertext and a 16-byte tag, so a change to one must be matched in the other.
 */
#include "platform/secret_box.h"

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace lunvo::app {

FileSecretBox::FileSecretBox(QString keyFilePath) : m_keyFilePath(std::move(keyFilePath)) {}

const std::vector<unsigned char>& FileSecretBox::key() const {
  if (!m_key.empty()) { return m_key; }
  QFile f(m_keyFilePath);
  if (f.open(QIODevice::ReadOnly)) {
    QByteArray bytes = f.readAll();
    // AES-256 takes exactly 32 bytes; a file of any other length is not used as a key.
    if (bytes.size() == 32) {
      m_key.assign(bytes.begin(), bytes.end());
      return m_key;
    }
  }
  m_key.resize(32);
  RAND_bytes(m_key.data(), 32);
  QDir().mkpath(QFileInfo(m_keyFilePath).absolutePath());
  // QSaveFile writes to a temporary file and replaces the target on commit, so a half-written key
  // does not take its place. It does not create folders, hence the mkpath before it.
  QSaveFile out(m_keyFilePath);
  if (out.open(QIODevice::WriteOnly)) {
    // Set before the key is written, so its bytes do not sit in a file with wider permissions.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(reinterpret_cast<const char*>(m_key.data()), 32);
    out.commit();
  }
  return m_key;
}

std::string FileSecretBox::protect(const std::string& plain) const {
  const auto& k = key();
  // GCM must not use a nonce twice under one key, so each call draws its own and stores it in
  // front of the ciphertext.
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM adds no padding: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, or 44 Base64 characters.
  std::vector<unsigned char> out(12 + plain.size() + 16);
  std::copy(nonce, nonce + 12, out.begin());
  int len = 0, total = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), nonce);
  EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  total = len;
  EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + total, &len);
  total += len;
  // The tag can be read only after the final step.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + total);
  out.resize(12 + static_cast<std::size_t>(total) + 16);
  return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()))
      .toBase64()
      .toStdString();
}

std::optional<std::string> FileSecretBox::unprotect(const std::string& stored) const {
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(stored),
                                                QByteArray::AbortOnBase64DecodingErrors);
  // 28 is nonce plus tag; exactly 28 bytes stand for an empty secret.
  if (!decoded || (*decoded).size() < 28) { return std::nullopt; }
  const auto& k = key();
  const auto* data = reinterpret_cast<const unsigned char*>((*decoded).constData());
  int ctLen = static_cast<int>((*decoded).size()) - 28;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(static_cast<std::size_t>(ctLen), '\0');
  int len = 0;
  // The tag must be set before the final step, which checks it. A changed byte or a different key
  // fails there, and the text already decrypted into out is dropped.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), data) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, data + 12, ctLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<unsigned char*>(data + 12 + ctLen)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace lunvo::app
