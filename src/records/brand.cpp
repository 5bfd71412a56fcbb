/*
 * Fills in the one built-in brand from constants and the logo bytes linked into the program.
 */
#include "records/brand.h"

#include <cstddef>

namespace tendra {

// Generated from assets/logo.png at build time.
extern const unsigned char kLogoPNG[];
extern const std::size_t kLogoPNGSize;

Brand BuiltinBrand() {
  Brand b;
  b.ID = "velto";
  b.Name = "Velto Networks";
  b.Short = "Velto Networks";
  // Copies the bytes, so each Brand owns its logo.
  b.Logo.assign(kLogoPNG, kLogoPNG + kLogoPNGSize);
  b.LogoPlate = false;
  b.LogoW = 1;
  b.LogoH = 1;
  b.Accent = 0xFF2563EB;
  b.Accent2 = 0xFF3B82F6;
  return b;
}

}  // namespace tendra
