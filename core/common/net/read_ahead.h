#pragma once
// An optional face of connection layers, found with dynamic_cast along the Upstream chain.

namespace lunvo {

// Offered by layers that read ahead from the layer below (decoders of a framing): true when the
// layer holds no byte read and not yet handed out, so that a reader of the whole chain (a copy
// loop) may wait for the kernel socket at its bottom to become readable before it takes a
// buffer. Every layer between the reader and the socket must offer it and say true.
class ReadAheadAware {
public:
  virtual ~ReadAheadAware() = default;
  virtual bool ReadAheadEmpty() const = 0;
};

}  // namespace lunvo
