#pragma once
// One HTTP/1.1 exchange of the tunnel client per connection: dial (through the caller's dial
// function, then TLS for https), one write of the request, the answer's head through the
// engine's response-head reader, and the body as a stream.

#include <memory>
#include <string>

#include "component/http/body_reader.h"
#include "component/http/client.h"
#include "transport/sudoku/httpmask/client.h"

namespace lunvo::transport::sudoku::httpmask {

struct HTTPAnswer {
  int code = 0;
  std::string status;  // "200 OK"
  std::unique_ptr<BodyReader> body;
};

class HTTPRoundTripper {
public:
  HTTPRoundTripper(HTTPClientTarget target, component::http::DialFunc dial)
      : target_(std::move(target)), dial_(std::move(dial)) {}
  const HTTPClientTarget& Target() const { return target_; }
  // Errors of the dial carry the dial tag (IsDialError).
  Task<Result<HTTPAnswer>> Do(Context ctx, std::string method, std::string target, Fields headers,
                              std::string body);
  // Requests use a connection each; nothing is kept idle.
  void CloseIdleConnections() {}

private:
  Task<Result<HTTPAnswer>> exchange(Context ctx, std::string head);
  HTTPClientTarget target_;
  component::http::DialFunc dial_;
};

// Opens the stream to the target (TCP through dial, then TLS for https / wss).
Task<Result<NetConnPtr>> DialTarget(Context ctx, const component::http::DialFunc& dial, const HTTPClientTarget& t);

}  // namespace lunvo::transport::sudoku::httpmask
