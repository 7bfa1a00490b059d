#pragma once
// The two loaders that find one named list in a GeoIP or GeoSite list file: the
// memory-conservative loader scans the file entry by entry and decodes only the wanted one;
// the standard loader decodes the whole file. File names are joined to the data directory.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "component/geodata/proto.h"

namespace lunvo::component::geodata {

class LoaderImplementation {
public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<CIDR>> LoadIPByPath(std::string_view file, std::string_view code) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> content,
                                                  std::string_view code) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByPath(std::string_view file,
                                                     std::string_view list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> content,
                                                      std::string_view list) = 0;
};
using LoaderImplementationPtr = std::shared_ptr<LoaderImplementation>;

// The entry scan of the memory-conservative loader over an open file: the serialised entry
// whose first field (country_code) equals code without regard to case. Errors: "code not
// found" (ErrCodeNotFound) or one of the format errors (IsFormatError), after which the caller
// falls back to decoding the whole file. No read or allocation is sized by a length that the
// file does not hold.
Result<std::vector<uint8_t>> ScanEntry(int fd, std::string_view code);
const Error& ErrCodeNotFound();
bool IsFormatError(const Error& e);

class MemConservativeLoader final : public LoaderImplementation {
public:
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view file, std::string_view code) override;
  Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t>, std::string_view) override;
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override;
  Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t>, std::string_view) override;

private:
  std::map<std::string, GeoIP> ipCache_;
  std::map<std::string, GeoSite> siteCache_;
};

class StandardLoader final : public LoaderImplementation {
public:
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view file, std::string_view code) override;
  Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> content,
                                          std::string_view code) override;
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override;
  Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> content,
                                              std::string_view list) override;
};

// Registry of loaders by name; "memconservative" and "standard" are always present.
using LoaderCreator = std::function<LoaderImplementationPtr()>;
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator);
// A new implementation of the named loader; "unable to locate GeoData loader %s" otherwise.
Result<LoaderImplementationPtr> CreateLoaderImplementation(std::string_view name);

// The data directory joined with a file name.
std::string DataPath(std::string_view file);
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);

}  // namespace lunvo::component::geodata
