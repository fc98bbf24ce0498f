// "The decimal number at the start of a text", one rule for the engine:
// optional leading white space, an optional sign, digits with an optional
// fraction ("1", "1.5", ".5", "1.") and an optional exponent ("e3", "E-2").
// Nothing else counts: no hexadecimal ("0x10" reads 0), no "inf" or "nan"
// (they read as no number), whatever follows the number is ignored.
#ifndef VEXO_DECIMAL_NUMBER_H
#define VEXO_DECIMAL_NUMBER_H

namespace vexo {

// The number at the start of text; false (out 0) when there is none or it
// lies outside the range of a double.
bool read_decimal_prefix(const char *text, double &out);

// A decimal integer (optional white space and sign, digits); false (out 0)
// when there is none or it lies outside the range of an int.
bool read_integer_prefix(const char *text, int &out);

} // namespace vexo

#endif
