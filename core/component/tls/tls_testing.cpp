/*
 * Makes test certificates in memory and runs TLS exchanges against a real openssl process. Issue
 * builds and signs one certificate, and MakePki chains three calls of it, each signed with the key
 * of the one before. A test can put the PEM texts in a TempDir, pass the paths to
 * OpenSslServer::Start and call FetchOverTls with the port that the server reported. The server
 * object owns the child process, its stdin pipe and a thread that drains its output, and its
 * destructor takes them down in that order.
 */
#include "component/tls/tls_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "component/tls/openssl_ctx.h"
#include "component/tls/pem.h"
#include "testing/peers.h"

namespace lunvo::component::tls::tlstest {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The value uses the syntax of OpenSSL's config files. The context names both certificates because
// some values are computed from them: "hash" from the subject's public key, "keyid" from the
// issuer's key identifier. Both must therefore be in place before the call. A value that OpenSSL
// can't parse adds nothing.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after encoding.
std::string certPEM(X509* x) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::string out = PemEncode("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

// The text that write puts into a memory BIO.
template <typename Write>
std::string memoryText(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text has to be copied before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string keyPEM(EVP_PKEY* key) {
  return memoryText([key](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace

std::string TraditionalKeyPEM(EVP_PKEY* key) {
  return memoryText(
      [key](BIO* bio) { PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// The order of steps matters: the subject name comes before the issuer name, since a self-signed
// certificate copies its own; the public key before the extensions that hash it; the signature
// after everything it covers. The issuer is used only during the call and must hold both its
// certificate and its key.
Issued Issue(const CertOptions& o) {
  Issued out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER serial within 8 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Offsets are in seconds from now, so the default of -1 hour makes the certificate valid since
  // an hour ago, and a negative not_after gives one that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(o.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(o.not_after.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1, 0);
  X509* issuer = o.issuer ? o.issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_set_pubkey(x, out.key.get());
  addExtension(x, issuer, NID_basic_constraints, o.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(x, issuer, NID_key_usage,
               o.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExtension(x, issuer, NID_subject_key_identifier, "hash");
  // Copied from the issuer's subject key identifier, which Issue gives to each certificate it
  // makes. A self-signed one goes without.
  if (o.issuer) addExtension(x, issuer, NID_authority_key_identifier, "keyid:always");
  if (!o.is_ca) addExtension(x, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(x, issuer, NID_subject_alt_name, san);
  X509_sign(x, o.issuer ? o.issuer->key.get() : out.key.get(), EVP_sha256());
  out.cert_pem = certPEM(x);
  out.key_pem = keyPEM(out.key.get());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Issued IssueSelfSigned(const std::string& common_name, bool is_ca) {
  CertOptions o;
  o.common_name = common_name;
  o.is_ca = is_ca;
  return Issue(o);
}

// Only the leaf takes the given validity; root and intermediate keep the defaults, so a test with
// an expired leaf still has valid authorities above it.
Pki MakePki(std::chrono::seconds leaf_not_before, std::chrono::seconds leaf_not_after) {
  Pki pki;
  pki.root = IssueSelfSigned("Lunvo Test Root", true);
  CertOptions inter;
  inter.common_name = "Lunvo Test Intermediate";
  inter.is_ca = true;
  inter.issuer = &pki.root;
  pki.intermediate = Issue(inter);
  CertOptions leaf;
  leaf.common_name = "localhost";
  leaf.dns_names = {"localhost"};
  leaf.ip_addresses = {"127.0.0.1"};
  leaf.not_before = leaf_not_before;
  leaf.not_after = leaf_not_after;
  leaf.issuer = &pki.intermediate;
  pki.leaf = Issue(leaf);
  return pki;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "lunvo-tls-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string target = dir_ + "/" + name;
  const std::string tmp = dir_ + "/." + name + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. The temporary name is in the same directory, so the rename stays
  // within one filesystem.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
  fs::rename(tmp, target);
  return target;
}

Result<std::unique_ptr<OpenSslServer>> OpenSslServer::Start(const Options& o) {
  // The server binds port 0 and prints the port it got ("ACCEPT 127.0.0.1:<port>"): a port
  // picked free beforehand could be taken by a parallel test's server, whose certificate
  // this test would then meet.
  std::vector<std::string> args = {"openssl", "s_server", "-www", "-accept", "127.0.0.1:0",
                                   "-cert", o.cert_file, "-key", o.key_file};
  if (!o.chain_file.empty()) args.insert(args.end(), {"-cert_chain", o.chain_file});
  // -Verify makes the client certificate mandatory, and -verify_return_error turns a failed check
  // into a failed handshake instead of a printed note.
  if (!o.client_ca_file.empty()) args.insert(args.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", o.client_ca_file});
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail("pipe failed");
  }
  // The pointers refer to the strings in args, which must not change from here on.
  std::vector<char*> argv;  // made before fork: the child may only exec
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // dup2 clears close-on-exec on descriptors 0 and 1, so just these copies of the pipes survive
  // the exec; the originals close by themselves.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::execvp("openssl", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copy of the write end has been closed by now; otherwise the loop below would
  // never see end of output when the child exits early.
  FILE* f = ::fdopen(out[0], "r");
  uint16_t port = 0;
  char line[256];
  // fgets ends when the server prints its port or exits (end of its output).
  while (f && std::fgets(line, sizeof line, f)) {
    const std::string l(line);
    if (l.rfind("ACCEPT ", 0) == 0) {
      port = static_cast<uint16_t>(std::atoi(l.substr(l.rfind(':') + 1).c_str()));
      break;
    }
  }
  if (port == 0) {
    lunvo::testing::EndProcess(pid, 1s);
    ::close(in[1]);
    if (f) std::fclose(f);
    return Fail("openssl s_server did not start");
  }
  // From here the thread owns f and closes it. Without a reader the pipe would fill up and block
  // the server's writes.
  std::thread drain([f] {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, f) > 0) {
    }
    std::fclose(f);
  });
  return std::unique_ptr<OpenSslServer>(new OpenSslServer(pid, in[1], port, std::move(drain)));
}

OpenSslServer::~OpenSslServer() {
  // The process has to end first: that closes its output and lets the drain thread's fread return.
  // Joining before it would wait for as long as the server runs. The join is needed because
  // destroying a joinable std::thread terminates the program.
  lunvo::testing::EndProcess(pid_, 1s);
  ::close(stdin_fd_);
  if (drain_.joinable()) drain_.join();
}

Result<std::string> FetchOverTls(const Config& cfg, uint16_t port) {
  auto ctx = NewClientContext(cfg);
  if (!ctx) return Fail(ctx.error());
  auto ssl = NewClientSsl(ctx->get());
  if (!ssl) return Fail(ssl.error());
  const int fd = ::lunvo::testing::ConnectLoopback(port, 5s);
  if (fd < 0) return Fail("connect failed");
  // SSL_set_fd leaves the socket's ownership with the caller, so it is closed explicitly below.
  SSL_set_fd(ssl->get(), fd);
  Result<std::string> result = Fail("no reply");
  int ret = SSL_connect(ssl->get());
  if (ret != 1) {
    result = Fail(HandshakeError(ssl->get(), ret));
  } else {
    static constexpr std::string_view kRequest = "GET / HTTP/1.0\r\n\r\n";
    ret = SSL_write(ssl->get(), kRequest.data(), static_cast<int>(kRequest.size()));
    std::string reply;
    char buf[4096];
    // One read may bring only part of the first line, so data is gathered until a line end shows
    // up or a call returns 0 or less.
    while (ret > 0 && reply.find("\r\n") == std::string::npos) {
      ret = SSL_read(ssl->get(), buf, sizeof buf);
      if (ret > 0) reply.append(buf, static_cast<size_t>(ret));
    }
    if (const size_t eol = reply.find("\r\n"); eol != std::string::npos) {
      result = reply.substr(0, eol);
    } else {
      // With TLS 1.3 the client's handshake can finish before the server has judged its
      // certificate, so a refusal may surface only in the read. That is why the handshake error
      // text is used here as well.
      result = Fail(HandshakeError(ssl->get(), ret));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace lunvo::component::tls::tlstest
