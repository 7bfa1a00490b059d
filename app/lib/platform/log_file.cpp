/*
 * Collects time-stamped log lines and appends them in batches to one encrypted file per day. Until
 * init succeeds, lines wait in an early buffer; init draws the run key, wraps it for the header
 * line and writes what has gathered. Later lines wait in the pending list until an immediate line,
 * a full batch or a one-second timer calls flush, which passes them to writeChunk and turns its
 * exceptions into a console message. A failed init switches the log off, while a failed write
 * loses its batch but leaves the log running.
 */
#include "platform/log_file.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "platform/log.h"
#include "platform/log_public_key.h"

namespace lunvo::app {
namespace {

constexpr std::size_t kEarlyLimit = 500;
constexpr std::size_t kBatchLines = 32;

std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) { throw std::runtime_error("no random bytes"); }
  return out;
}

std::string base64(const unsigned char* data, std::size_t n) {
  return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(n)).toBase64().toStdString();
}

std::vector<unsigned char> rsaOaepSha1(const std::string& pem, const std::vector<unsigned char>& plain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) { throw std::runtime_error("cannot read the public key"); }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  if (!key) { throw std::runtime_error("invalid public key"); }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The padding goes first, since OpenSSL takes the OAEP and MGF1 digests only on a context
  // already set to OAEP. Failures may be 0 or negative, hence the test against 1.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    throw std::runtime_error("cannot set up RSA-OAEP");
  }
  std::size_t outLen = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, plain.data(), plain.size()) != 1) {
    throw std::runtime_error("RSA-OAEP failed");
  }
  std::vector<unsigned char> out(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, plain.data(), plain.size()) != 1) {
    throw std::runtime_error("RSA-OAEP failed");
  }
  out.resize(outLen);
  return out;
}

// Ciphertext followed by the 16-byte tag.
std::vector<unsigned char> aesGcm(const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
                                  const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<unsigned char> out(plain.size() + 16);
  int len = 0, total = 0;
  // The cipher is chosen without key or nonce at first, because the nonce length has to be set
  // before the nonce itself is given.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    throw std::runtime_error("AES-GCM failed");
  }
  total = len;
  // GCM adds no padding, so this writes no bytes, but it completes the tag, which cannot be
  // fetched before.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) { throw std::runtime_error("AES-GCM failed"); }
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) != 1) {
    throw std::runtime_error("AES-GCM tag failed");
  }
  out.resize(static_cast<std::size_t>(total) + 16);
  return out;
}

void appendToFile(const QString& path, const std::string& text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) {
    throw std::runtime_error("cannot open " + path.toStdString() + ": " + f.errorString().toStdString());
  }
  if (f.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

}  // namespace

LogFile::LogFile(std::string publicKeyPem, Timers& timers)
    : m_publicKeyPem(std::move(publicKeyPem)), m_timers(timers) {}

// The timer's callback holds this, so it must not outlive the object. Pending lines are not
// written here; call flush first to keep them.
LogFile::~LogFile() {
  if (m_flushTimer) { m_timers.cancel(*m_flushTimer); }
  std::fill(m_key.begin(), m_key.end(), 0);
}

// The time is taken and the text masked when a line is added, so both buffers hold masked text and
// a late write keeps the original times.
std::string LogFile::plainLine(const std::string& text) const {
  return isoLocal(m_timers.now()) + " " + logsanitize::apply(text);
}

void LogFile::init(const QString& dataDir) {
  if (m_isInit || m_isDisabled) { return; }
  try {
    QString dir = QDir(dataDir).filePath("logs");
    if (!QDir().mkpath(dir)) { throw std::runtime_error("cannot create " + dir.toStdString()); }
    m_dirPath = dir;
    m_key = randomBytes(32);
    auto wrapped = rsaOaepSha1(m_publicKeyPem, m_key);
    m_headerLine = "LVLOG1|" + base64(wrapped.data(), wrapped.size());
    m_headerWritten = false;
  } catch (const std::exception& e) {
    m_isDisabled = true;
    m_earlyBuffer.clear();
    debugConsole(std::string("[Movetta] 日志落盘初始化失败, 已降级为仅内存: ") + e.what());
    return;
  }
  m_isInit = true;
  for (auto& line : m_earlyBuffer) { m_pending.push_back(std::move(line)); }
  m_earlyBuffer.clear();
  flush();
  cleanup();
}

void LogFile::add(const std::string& text, bool immediate) {
  if (m_isDisabled) { return; }
  std::string line = plainLine(text);
  if (!m_isInit) {
    if (m_earlyBuffer.size() < kEarlyLimit) { m_earlyBuffer.push_back(std::move(line)); }
    return;
  }
  m_pending.push_back(std::move(line));
  if (immediate || m_pending.size() >= kBatchLines) {
    flush();
  } else if (!m_flushTimer) {
    // The first line of a batch starts the timer, and later ones do not push it back.
    m_flushTimer = m_timers.start(std::chrono::seconds(1), [this]() {
      // The timer has fired, so its id is dropped first: a leftover id would stop add from
      // starting another.
      m_flushTimer.reset();
      flush();
    });
  }
}

void LogFile::flush() {
  if (m_isDisabled || !m_isInit || m_pending.empty()) { return; }
  // Writes are synchronous on the event loop, so flushes run in the order they start.
  try {
    writeChunk();
  } catch (const std::exception& e) {
    // Not sent through commonPrint, whose error call could come back to add and try to write
    // again.
    debugConsole(std::string("[Movetta] 日志落盘失败: ") + e.what());
  }
}

void LogFile::writeChunk() {
  if (m_pending.empty()) { return; }
  if (m_flushTimer) {
    m_timers.cancel(*m_flushTimer);
    m_flushTimer.reset();
  }
  std::string text;
  for (std::size_t i = 0; i < m_pending.size(); ++i) {
    if (i > 0) { text += '\n'; }
    text += m_pending[i];
  }
  // Emptied before the file work: a batch that fails is not retried, and the list cannot grow
  // while the disk refuses writes.
  m_pending.clear();
  // The day is that of the write: a line added at 23:59:59.5 and flushed by the timer at
  // 00:00:00.5 lands in the new day's file under its old time stamp.
  std::string day = dateKey(m_timers.now());
  if (day != m_dateKey) {
    m_dateKey = day;
    m_headerWritten = false;
  }
  QString path = QDir(*m_dirPath).filePath(QString::fromStdString("app-" + day + ".lvlog"));
  // The existence check catches a file deleted during the run, whose later records could not be
  // read without the wrapped key.
  if (!m_headerWritten || !QFileInfo::exists(path)) {
    appendToFile(path, m_headerLine + "\n");
    m_headerWritten = true;
  }
  // GCM must not see one nonce twice under the same key, so each record draws its own.
  auto nonce = randomBytes(12);
  auto sealed = aesGcm(m_key, nonce, text);
  appendToFile(path, base64(nonce.data(), nonce.size()) + ":" + base64(sealed.data(), sealed.size()) + "\n");
}

void LogFile::cleanup() {
  if (!m_dirPath) { return; }
  QDir dir(*m_dirPath);
  if (!dir.exists()) { return; }
  // Age is counted on the real clock from the modification time, not on m_timers or from the date
  // in the name.
  QDateTime cutoff = QDateTime::currentDateTime().addSecs(-72 * 3600);
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
    if (!info.filePath().endsWith(".lvlog")) { continue; }
    if (info.lastModified() < cutoff) { QFile::remove(info.filePath()); }
  }
}

std::vector<QString> LogFile::recentFiles() {
  if (!m_dirPath) { return {}; }
  flush();
  QDir dir(*m_dirPath);
  if (!dir.exists()) { return {}; }
  std::vector<QString> out;
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
    if (info.filePath().endsWith(".lvlog")) { out.push_back(info.filePath()); }
  }
  // The names share a prefix and a fixed-width date, so reverse text order puts app-20240306
  // before app-20240305.
  std::sort(out.begin(), out.end(), [](const QString& a, const QString& b) { return a > b; });
  return out;
}

LogFile& logFile() {
  static LogFile file(kLogPublicKeyPem);
  return file;
}

}  // namespace lunvo::app
