// Result codes of the code signing calls. Values follow the platform's code signing status
// numbers, so the numbers that appear in logs ("OSStatus=-67050") mean what they meant there.
#pragma once

#include <cstdint>

namespace nv::codesign {

using OSStatus = int32_t;

inline constexpr OSStatus kStatusOk = 0;
inline constexpr OSStatus kStatusStaticCodeNotFound = -67068;  // no file at the path
inline constexpr OSStatus kStatusNoSuchCode = -67065;          // no such process (gone or replaced)
inline constexpr OSStatus kStatusUnsigned = -67062;            // no signature beside the code
inline constexpr OSStatus kStatusSignatureFailed = -67061;     // code or signature modified
inline constexpr OSStatus kStatusReqInvalid = -67052;          // requirement text does not compile
inline constexpr OSStatus kStatusReqFailed = -67050;           // requirement not satisfied
inline constexpr OSStatus kStatusBadObjectFormat = -67049;     // signature file malformed
inline constexpr OSStatus kStatusStaticCodeChanged = -67034;   // process replaced since lookup
inline constexpr OSStatus kStatusSignatureUntrusted = -66996;  // chain ends at no trusted root

}  // namespace nv::codesign
