#pragma once
// Sudoku obfuscation tables. Every byte value owns one of the 288 complete 4x4 sudoku grids
// (picked by a key-dependent shuffle) and travels as four clues (value, cell) that no other
// grid satisfies, each clue one hint byte of a 64-symbol alphabet. A byte layout (ASCII,
// entropy, or a custom bit pattern) says which bytes carry symbols and which serve as padding.
// Both peers build the same tables from the same key, table type and pattern.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "transport/sudoku/config.h"

namespace lunvo::transport::sudoku {

using Grid = std::array<uint8_t, 16>;  // row-major, cells 1..4

// The 288 grids in lexicographic order of their cells.
const std::vector<Grid>& AllGrids();

struct ByteLayout {
  std::string name;  // "ascii", "entropy" or "custom(<pattern>)"
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<uint8_t, 64> encodeGroup{};  // symbol -> byte
  std::array<uint8_t, 256> decodeGroup{};  // byte -> symbol
  std::array<bool, 256> groupValid{};
  // The hint byte of the clue (value - 1, cell).
  uint8_t EncodeHint(int valueMinus1, int cell) const { return encodeGroup[static_cast<size_t>(16 * valueMinus1 + cell)]; }
};

ByteLayout NewASCIILayout();
ByteLayout NewEntropyLayout();
Result<ByteLayout> NewCustomLayout(std::string_view pattern);

// The key of a group: its four bytes sorted ascending, packed big-endian.
uint32_t PackHintsToKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// The table of one direction, immutable once built. The uplink table (client to server) is the
// one NewTableWithCustom returns; it owns its downlink table.
class Table : public std::enable_shared_from_this<Table> {
public:
  using Group = std::array<uint8_t, 4>;

  std::array<std::vector<Group>, 256> EncodeTable;  // every identifying group of each byte
  std::unordered_map<uint32_t, uint8_t> DecodeMap;  // group key -> byte
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;

  const ByteLayout& Layout() const { return layout_; }
  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this table when both use the same layout); it shares
  // the ownership of the pair.
  TablePtr Opposite() const;
  // The byte a group decodes to, in any order of its four bytes.
  std::optional<uint8_t> Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const;

private:
  friend Result<TablePtr> NewTableWithCustom(std::string_view, std::string_view, std::string_view);
  static Result<std::unique_ptr<Table>> newSingleDirection(std::string_view key, std::string_view mode,
                                                           std::string_view pattern);
  ByteLayout layout_;
  uint32_t hint_ = 0;
  // DecodeMap in a form that stays in the first-level cache: for each of the 64 symbols, the set
  // of all 288 grids showing that clue. A group decodes when its four hint bytes are symbols of
  // four distinct cells whose sets meet in exactly one grid, and that grid is one of the table's
  // 256: the very groups DecodeMap holds. Only used when the layout gives each symbol its own
  // byte (otherwise DecodeMap answers).
  void buildDecodeIndex();
  bool fastDecode_ = false;
  std::array<uint8_t, 256> symbolOf_{};              // hint byte -> symbol, 0xFF for none
  std::array<std::array<uint64_t, 5>, 64> gridsWith_{};  // symbol -> set of grids (AllGrids order)
  std::array<int16_t, 320> byteOfGrid_{};            // grid index -> byte, -1 when unused
  const Table* owner_ = nullptr;     // the uplink table, for the downlink table
  std::unique_ptr<Table> down_;      // the downlink table, when it is another
};

// The uplink table of (key, table type, custom pattern) with its downlink table linked; the
// pattern applies only to an entropy direction. Errors: the table type's or the pattern's.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view tableType, std::string_view pattern);

// One table per custom pattern: the pattern list, else the single pattern when not blank,
// else one table without a pattern.
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                          std::string_view single,
                                                          const std::vector<std::string>& patterns);
// As above; when the uplink is entropy and the first pattern not blank, the server also holds
// the table without a pattern, first among its candidates.
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                                std::string_view single,
                                                                const std::vector<std::string>& patterns);

}  // namespace lunvo::transport::sudoku
