#pragma once
// Makes every proxy protocol of the outbound packages known to the outbound factory. The
// engine calls this once at start (our libraries are static: a registration must be called).

namespace lunvo::adapter::outbound {

void RegisterProtocols();

}  // namespace lunvo::adapter::outbound
