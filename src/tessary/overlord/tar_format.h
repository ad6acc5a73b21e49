// The layout of a tar header block and the entry type flags, shared by the tar reader and the store that
// unpacks what it reads. Only the fields the reader looks at are named.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvantis::tessary::overlord::tar {

// Headers and contents come in blocks of this size; a content's last block is padded with NULs.
inline constexpr std::size_t kBlockSize = 512;

// Where a field lies in a header block.
struct Field {
  std::size_t offset;
  std::size_t length;
};

inline constexpr Field kName{0, 100};        // NUL-terminated unless it fills the field
inline constexpr Field kSize{124, 12};       // octal digits, or base-256 with the high bit set
inline constexpr Field kChecksum{148, 8};    // octal sum of the header bytes, this field counted as spaces
inline constexpr Field kTypeflag{156, 1};    // one of the type flags below
inline constexpr Field kLinkName{157, 100};  // target of a link entry
inline constexpr Field kMagic{257, 6};       // kUstarMagic in ustar and pax archives
inline constexpr Field kVersion{263, 2};     // kUstarVersion beside kUstarMagic
inline constexpr Field kPrefix{345, 155};    // ustar: leading directories of the name

inline constexpr std::string_view kUstarMagic{"ustar\0", 6};
inline constexpr std::string_view kUstarVersion{"00", 2};

// Entry type flags.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeCharDevice = '3';
inline constexpr char kTypeBlockDevice = '4';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypePaxNext = 'x';      // pax records for the entry that follows
inline constexpr char kTypePaxGlobal = 'g';    // pax records for the whole archive
inline constexpr char kTypeGnuLongName = 'L';  // the name of the entry that follows
inline constexpr char kTypeGnuLongLink = 'K';  // the link target of the entry that follows

}  // namespace corvantis::tessary::overlord::tar
