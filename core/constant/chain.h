#pragma once
// Chain: the names of the proxies a connection passed through. The adapter that opened the
// connection appends itself first, and each group that delegated to it appends its own name
// after the member's dial succeeded: the first name carries the traffic, the last is the policy
// a rule chose.

#include <string>
#include <vector>

namespace lunvo::constant {

class Chain : public std::vector<std::string> {
public:
  using std::vector<std::string>::vector;

  // "" when empty, the only name for one, else "<last>[<first>]" (Proxy[node-1]); the middle
  // of a longer chain is not shown.
  std::string String() const;
};

}  // namespace lunvo::constant
