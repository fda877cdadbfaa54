// Go's fmt printer: the operands, Sprint, Sprintln and the Sprintf verb engine.
#include "core/text/gotext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <utility>

#include "core/text/ascii.h"
#include "core/text/gotext_internal.h"

namespace bp::text {

using namespace detail;  // the helpers the Go text files share

namespace {

// ---- fmt's printer ----

struct FormatFlags {
  // minus moves padding to the right, and ParseFlags keeps zero off whenever minus is set, so the
  // two are not both on when a verb is printed.
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // Presence is kept apart from the value because an explicit 0 differs from none: "%.d" of 0
  // prints nothing, while "%d" of 0 prints 0.
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

void WritePadding(std::string& out, int n, const FormatFlags& f) {
  // A negative n means the text is already wider than the field. It is printed whole, since a
  // width never cuts.
  if (n <= 0) return;
  out.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
}

// Writes s into out at least f.wid wide. Nearly all formatted text ends here, so callers that have
// already placed zeros themselves must clear f.zero first.
void Pad(std::string& out, std::string_view s, const FormatFlags& f) {
  if (!f.wid_present || f.wid == 0) {
    out += s;
    return;
  }
  // Width counts runes, not bytes: "é" is two bytes but fills one column, so "%3s" puts two blanks
  // before it.
  int width = f.wid - static_cast<int>(RuneCount(s));
  if (!f.minus) {
    WritePadding(out, width, f);
    out += s;
  } else {
    out += s;
    // Padding on the right is blanks even with the zero flag, as zeros after a number would change
    // its value.
    FormatFlags sp = f;
    sp.zero = false;
    WritePadding(out, width, sp);
  }
}

// Cuts s to f.prec runes without splitting one. For "%.2s" of "héllo", h takes one byte and é two,
// so n reaches 0 at i = 3 and the result is the 3-byte "hé". The result is a view into s, so s
// must outlive it.
std::string_view Truncate(std::string_view s, const FormatFlags& f) {
  if (f.prec_present) {
    size_t n = static_cast<size_t>(f.prec);
    for (size_t i = 0; i < s.size();) {
      if (n == 0) return s.substr(0, i);
      size_t w;
      DecodeRune(s, i, &w);
      i += w;
      --n;
    }
  }
  return s;
}

// Builds the number backwards in buf: digits from the lowest up, then zeros, base prefix and sign,
// and one reverse at the end. 255 under "%#x" grows as "ff", "ffx", "ffx0" and turns into "0xff".
// u carries the raw 64 bits, and is_signed says whether to read them as two's complement.
void FmtInteger(std::string& out, uint64_t u, bool is_signed, int base, char verb, const FormatFlags& f0) {
  FormatFlags f = f0;
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 does
  // not fit a signed value.
  if (negative) u = ~u + 1;
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, only blanks up to the
    // width. No sign or prefix is written either.
    if (prec == 0 && u == 0) {
      FormatFlags sp = f;
      sp.zero = false;
      WritePadding(out, f.wid, sp);
      return;
    }
  } else if (f.zero && f.wid_present) {
    // Zero padding is done as a digit count, so the zeros land between sign and digits. -42 under
    // "%08d" gives prec 8, less 1 for the sign, so seven digits: -0000042. A base prefix is not
    // taken off, so "%#08x" comes out ten wide.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  std::string buf;
  // A do loop, so that 0 still gives one digit.
  do {
    buf += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (f.sharp) {
    if (base == 2) {
      // The prefix goes in back to front, letter before zero, because buf is reversed later.
      buf += 'b';
      buf += '0';
    } else if (base == 8) {
      // Octal needs just one leading zero. If the precision or the value 0 already put one there,
      // none is added: 8 becomes 010, and 0 stays 0.
      if (buf.back() != '0') buf += '0';
    } else if (base == 16) {
      buf += verb == 'X' ? 'X' : 'x';
      buf += '0';
    }
  }
  // %O has its "0o" prefix with or without the sharp flag.
  if (verb == 'O') {
    buf += 'o';
    buf += '0';
  }
  if (negative) {
    buf += '-';
  } else if (f.plus) {
    buf += '+';
  } else if (f.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  // Any wanted zeros are already digits in buf. Leaving the flag on would let Pad put zeros in
  // front of the sign.
  f.zero = false;
  Pad(out, buf, f);
}

// Makes the digits for the verb first, then gives every result a leading sign so that the padding
// steps can rely on num[0] being the sign and num[1] the first character after it. A negative prec
// picks the shortest form; 0 or more asks for that many digits. is32 is used only by the shortest
// %g form.
void FmtFloat(std::string& out, double v, bool is32, char verb, int prec, const FormatFlags& f0) {
  FormatFlags f = f0;
  std::string num;
  if (!std::isfinite(v)) {
    num = SpecialFloat(v);
  } else if (verb == 'g' || verb == 'G') {
    if (prec < 0) {
      num = FormatG(v, is32);
    } else {
      char buf[512];
      // %g counts significant digits, and 0 is taken as 1. With prec 3, 1234.5678 gives 1.23e+03.
      std::snprintf(buf, sizeof buf, verb == 'g' ? "%.*g" : "%.*G", prec == 0 ? 1 : prec, v);
      num = buf;
    }
  } else if (verb == 'x' || verb == 'X') {
    // Go writes "0x1.8p+00": a prefix and at least two exponent digits.
    std::string h = prec < 0 ? ToCharsShortest(std::fabs(v), std::chars_format::hex)
                             : ToCharsPrec(std::fabs(v), std::chars_format::hex, prec);
    // The hex text has the form 1.8p+0: p + 1 is the exponent's sign and p + 2 its first digit.
    // 1.5 becomes 0x1.8p+00. The magnitude alone was converted, because the minus must stand
    // before the 0x.
    size_t p = h.find('p');
    std::string exp = h.substr(p + 2);
    if (exp.size() < 2) exp.insert(exp.begin(), '0');
    num = std::string(std::signbit(v) ? "-" : "") + "0x" + h.substr(0, p + 2) + exp;
    // Uppercases the whole text, so the prefix, the digits and the exponent letter change
    // together.
    if (verb == 'X')
      for (char& c : num) c = UpperAscii(c);
  } else if (verb == 'e' || verb == 'E') {
    num = prec < 0 ? ToCharsShortest(v, std::chars_format::scientific)
                   : ToCharsPrec(v, std::chars_format::scientific, prec);
  } else {  // 'f', 'F'
    num = prec < 0 ? ToCharsShortest(v, std::chars_format::fixed) : ToCharsPrec(v, std::chars_format::fixed, prec);
  }
  if (verb == 'E' || verb == 'G')
    for (char& c : num)
      if (c == 'e') c = 'E';
  // From here on num starts with a sign. A plus added here is dropped at the end unless the flags
  // or an infinity keep it.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  // The space flag shows a blank where the plus would be; the plus flag wins if both are set.
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are words, not digits, so zero padding is turned off for them.
  if (num[1] == 'I' || num[1] == 'N') {
    f.zero = false;
    // NaN loses the added plus unless a sign was asked for. An infinity keeps its sign even under
    // a plain verb.
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(out, num, f);
    return;
  }
  // True when a sign must be shown: plus was asked for, or num[0] is now a minus or the blank of
  // the space flag.
  if (f.plus || num[0] != '+') {
    // The sign goes out before the zeros. 3.14159 under "%+08.2f" has num "+3.14", 5 long, so '+',
    // three zeros and "3.14" make +0003.14. Pad alone would put the zeros before the sign.
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      out += num[0];
      WritePadding(out, f.wid - static_cast<int>(num.size()), f);
      out.append(num, 1);
      return;
    }
    Pad(out, num, f);
    return;
  }
  // A positive number with no sign asked for: skip the plus that was added.
  Pad(out, std::string_view(num).substr(1), f);
}

// Prints text under v, s, q, x or X. Other verbs write nothing here, so callers test IsTextVerb
// first and send the rest to BadVerb.
void FmtStringVerb(std::string& out, std::string_view s, char verb, const FormatFlags& f) {
  switch (verb) {
    case 'v':
    case 's':
      Pad(out, Truncate(s, f), f);
      return;
    case 'q': {
      // The precision cuts the text before quoting, so quotes and escapes do not count towards it.
      std::string_view t = Truncate(s, f);
      // Backquotes are used only if the text can stand between them unescaped; otherwise %#q falls
      // back to the double-quoted form.
      if (f.sharp && CanBackquote(t)) {
        std::string q = "`";
        q += t;
        q += '`';
        Pad(out, q, f);
      } else {
        Pad(out, QuoteWith(t, f.plus), f);
      }
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
      size_t n = s.size();
      // For hex the precision counts input bytes, not runes or output digits: "%.1x" of "hi" gives
      // 68.
      if (f.prec_present && static_cast<size_t>(f.prec) < n) n = static_cast<size_t>(f.prec);
      std::string buf;
      for (size_t i = 0; i < n; ++i) {
        if (f.space && i > 0) buf += ' ';
        // With the space flag each byte has its own prefix, otherwise just the first: "hi" gives
        // 0x6869 under "%#x" and 0x68 0x69 under "%# x".
        if (f.sharp && (f.space || i == 0)) {
          buf += '0';
          buf += verb;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        buf += digits[c >> 4];
        buf += digits[c & 0xF];
      }
      Pad(out, buf, f);
      return;
    }
    default:
      return;
  }
}

// Declared ahead because BadVerb and PrintOperand call each other.
void PrintOperand(std::string& out, const Operand& op, char verb, const FormatFlags& f, bool sharp_v);

// Writes a verb that does not fit its operand as %!d(string=hi). The value is printed again under
// 'v', which each kind accepts, so the recursion cannot come back here. Nil has no type and prints
// as %!d(<nil>).
void BadVerb(std::string& out, const Operand& op, char verb, const FormatFlags& f) {
  out += "%!";
  AppendRune(out, static_cast<unsigned char>(verb));
  out += '(';
  if (op.kind == Operand::Kind::kNil) {
    out += "<nil>";
  } else {
    out += op.type.empty() ? std::string("?") : op.type;
    out += '=';
    PrintOperand(out, op, 'v', f, false);
  }
  out += ')';
}

std::string GoSyntax(const Operand& op);

// The verbs that print a value's text: its own for strings, errors and stringers.
bool IsTextVerb(char verb) { return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X'; }

// Prints both integer kinds. The value travels as raw 64 bits in u, with is_signed telling
// FmtInteger how to read them.
void PrintInteger(std::string& out, const Operand& op, char verb, const FormatFlags& f) {
  bool is_signed = op.kind == Operand::Kind::kInt;
  uint64_t u = is_signed ? static_cast<uint64_t>(op.i) : op.u;
  // A value with its own text form (a duration) prints that for the text verbs.
  if (op.stringer && IsTextVerb(verb)) {
    FmtStringVerb(out, op.text, verb, f);
    return;
  }
  switch (verb) {
    case 'v':
    case 'd': FmtInteger(out, u, is_signed, 10, verb, f); return;
    case 'b': FmtInteger(out, u, is_signed, 2, verb, f); return;
    case 'o':
    case 'O': FmtInteger(out, u, is_signed, 8, verb, f); return;
    case 'x':
    case 'X': FmtInteger(out, u, is_signed, 16, verb, f); return;
    case 'c': {
      std::string s;
      // The range is tested on all 64 bits before narrowing, or a large value could wrap to a
      // valid rune. A negative number is huge as unsigned and so also prints as kRuneError.
      AppendRune(s, u > 0x10FFFF ? kRuneError : static_cast<uint32_t>(u));
      Pad(out, s, f);
      return;
    }
    case 'q':
      Pad(out, QuoteRune(u > 0x10FFFF ? kRuneError : static_cast<uint32_t>(u), f.plus), f);
      return;
    case 'U': {
      char buf[32];
      // At least four hex digits, so 0x41 prints as U+0041. The longest case, 16 digits, fits the
      // buffer.
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
      Pad(out, buf, f);
      return;
    }
    default: BadVerb(out, op, verb, f); return;
  }
}

void PrintFloat(std::string& out, const Operand& op, char verb, const FormatFlags& f) {
  switch (verb) {
    case 'v': FmtFloat(out, op.f, op.float32, 'g', -1, f); return;
    case 'g':
    case 'G':
    case 'e':
    case 'E': FmtFloat(out, op.f, op.float32, verb, f.prec_present ? f.prec : 6, f); return;
    case 'f':
    case 'F': FmtFloat(out, op.f, op.float32, 'f', f.prec_present ? f.prec : 6, f); return;
    case 'x':
    case 'X': FmtFloat(out, op.f, op.float32, verb, f.prec_present ? f.prec : -1, f); return;
    default: BadVerb(out, op, verb, f); return;
  }
}

void PrintError(std::string& out, const Operand& op, char verb, const FormatFlags& f) {
  if (IsTextVerb(verb)) {
    FmtStringVerb(out, op.text, verb, f);
    return;
  }
  // Go prints the error's struct: &{ and its one text field under the verb }.
  out += "&{";
  // The message is printed as a string operand of its own, so a verb such as %d gives
  // &{%!d(string=msg)}.
  PrintOperand(out, ToOperand(std::string_view(op.text)), verb, f, false);
  out += '}';
}

// Slices print as [a b], maps as map[k:v k:v], each element under the same verb.
void PrintComposite(std::string& out, const Operand& op, char verb, const FormatFlags& f) {
  if (op.kind == Operand::Kind::kSlice) {
    out += '[';
    for (size_t i = 0; i < op.elems.size(); ++i) {
      if (i) out += ' ';
      PrintOperand(out, op.elems[i], verb, f, false);
    }
  } else {
    out += "map[";
    // Map operands keep keys and values alternating in one list. The i + 1 bound keeps the value's
    // index in range.
    for (size_t i = 0; i + 1 < op.elems.size(); i += 2) {
      if (i) out += ' ';
      PrintOperand(out, op.elems[i], verb, f, false);
      out += ':';
      PrintOperand(out, op.elems[i + 1], verb, f, false);
    }
  }
  out += ']';
}

// Sends an operand to the printer for its kind. The order matters: %T looks only at the type and
// works for all kinds, and sharp_v replaces the normal form before the kind is looked at.
// PrintVerb sets sharp_v only for %#v.
void PrintOperand(std::string& out, const Operand& op, char verb, const FormatFlags& f, bool sharp_v) {
  using K = Operand::Kind;
  if (verb == 'T') {
    Pad(out, op.kind == K::kNil ? std::string("<nil>") : (op.type.empty() ? std::string("?") : op.type), f);
    return;
  }
  if (sharp_v) {
    // GoSyntax descends into elements itself, so the width pads the whole text once. Under a plain
    // verb each element is padded on its own.
    Pad(out, GoSyntax(op), f);
    return;
  }
  switch (op.kind) {
    case K::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", f);
      } else {
        BadVerb(out, op, verb, f);
      }
      return;
    case K::kString:
    case K::kOther:
      if (IsTextVerb(verb)) {
        FmtStringVerb(out, op.text, verb, f);
      } else {
        BadVerb(out, op, verb, f);
      }
      return;
    case K::kBool:
      if (verb == 'v' || verb == 't') {
        // A bool is held in op.i as 0 or 1.
        Pad(out, op.i ? "true" : "false", f);
      } else {
        BadVerb(out, op, verb, f);
      }
      return;
    case K::kInt:
    case K::kUint: PrintInteger(out, op, verb, f); return;
    case K::kFloat: PrintFloat(out, op, verb, f); return;
    case K::kError: PrintError(out, op, verb, f); return;
    case K::kSlice:
    case K::kMap: PrintComposite(out, op, verb, f); return;
  }
}

// The %#v text of an operand: strings quoted, unsigned integers in hex (uint8 97 gives 0x61), and
// slices or maps as the type name with their elements in braces. It calls itself for nested
// elements, so an element takes the form it would have alone.
std::string GoSyntax(const Operand& op) {
  using K = Operand::Kind;
  switch (op.kind) {
    case K::kNil: return "<nil>";
    case K::kString: return Quote(op.text);
    case K::kBool: return op.i ? "true" : "false";
    // An integer with its own text form still shows its source form here, not the readable text.
    case K::kInt: return op.stringer ? op.go_syntax : std::to_string(op.i);
    case K::kUint: {
      std::string s;
      FmtInteger(s, op.u, false, 16, 'x', FormatFlags{.sharp = true});
      return s;
    }
    case K::kFloat: return FormatG(op.f, op.float32);
    // Falls back to the plain text when no Go form was supplied.
    case K::kError: return op.go_syntax.empty() ? op.text : op.go_syntax;
    case K::kOther: return op.go_syntax.empty() ? op.text : op.go_syntax;
    case K::kSlice:
    case K::kMap: {
      std::string s = op.type + "{";
      if (op.kind == K::kSlice) {
        for (size_t i = 0; i < op.elems.size(); ++i) {
          if (i) s += ", ";
          s += GoSyntax(op.elems[i]);
        }
      } else {
        for (size_t i = 0; i + 1 < op.elems.size(); i += 2) {
          if (i) s += ", ";
          s += GoSyntax(op.elems[i]);
          s += ':';
          s += GoSyntax(op.elems[i + 1]);
        }
      }
      s += '}';
      return s;
    }
  }
  return op.text;
}

}  // namespace

// The true sets is_string, which SprintOperands reads to decide on spaces. Of the operands built
// in this family, string ones alone set it.
Operand ToOperand(std::string_view s) {
  Operand o{std::string(s), true};
  o.kind = Operand::Kind::kString;
  o.type = "string";
  return o;
}
Operand ToOperand(const std::string& s) { return ToOperand(std::string_view(s)); }
// A null pointer becomes the empty string, because a string_view cannot be built from null.
Operand ToOperand(const char* s) { return ToOperand(std::string_view(s ? s : "")); }
Operand ToOperand(bool b) {
  Operand o{b ? "true" : "false", false};
  o.kind = Operand::Kind::kBool;
  o.i = b;
  o.type = "bool";
  return o;
}
Operand ToOperand(double v) {
  Operand o{FormatG(v, false), false};
  o.kind = Operand::Kind::kFloat;
  o.f = v;
  o.type = "float64";
  return o;
}
Operand ToOperand(float v) {
  Operand o{FormatG(v, true), false};
  o.kind = Operand::Kind::kFloat;
  o.f = v;
  o.float32 = true;
  o.type = "float32";
  return o;
}
Operand ToOperand(const Error& e) {
  // An Error that holds no failure prints as nil, like a nil error in Go.
  if (e.ok()) return ToOperand(nullptr);
  Operand o{e.message(), false};
  o.kind = Operand::Kind::kError;
  o.type = "*errors.errorString";
  o.go_syntax = "&errors.errorString{s:" + Quote(e.message()) + "}";
  return o;
}
Operand ToOperand(std::nullptr_t) {
  Operand o{"<nil>", false};
  o.kind = Operand::Kind::kNil;
  return o;
}
// A duration is an integer with a text form: text verbs such as %v and %s print the formatted
// text, %d prints the count. op.text and op.i must describe the same value.
Operand ToOperand(Duration d) {
  Operand o{FormatDuration(d), false};
  o.kind = Operand::Kind::kInt;
  o.i = d.count();
  o.type = "time.Duration";
  o.stringer = true;
  o.go_syntax = std::to_string(d.count());
  return o;
}
Operand ToOperand(char c) {
  // Go's byte is unsigned. Without the cast, a char of 0xFF could print as -1 instead of 255 where
  // char is signed.
  Operand o{std::to_string(static_cast<unsigned char>(c)), false};
  o.kind = Operand::Kind::kUint;
  o.u = static_cast<unsigned char>(c);
  o.type = "uint8";
  return o;
}
Operand CustomOperand(std::string text, std::string go_syntax, std::string type) {
  Operand o{std::move(text), false};
  o.kind = Operand::Kind::kOther;
  o.go_syntax = std::move(go_syntax);
  o.type = std::move(type);
  return o;
}

namespace detail {
// Fills o.text with the %v form, which SprintOperands, SprintlnOperands and the EXTRA list read
// directly. The kind and the elements must be set before the call.
void FinishComposite(Operand& o) {
  std::string out;
  PrintOperand(out, o, 'v', FormatFlags{}, false);
  o.text = std::move(out);
}
}  // namespace detail

// Go's Sprint puts a blank between two operands only when neither is a string: "a", 1, 2, "b" give
// a1 2b.
std::string SprintOperands(const std::vector<Operand>& ops) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    bool is_string = ops[i].is_string;
    if (i > 0 && !is_string && !prev_string) out += ' ';
    out += ops[i].text;
    prev_string = is_string;
  }
  return out;
}

// Unlike SprintOperands, a blank goes between all operands, strings too, and a newline ends the
// text even with no operands.
std::string SprintlnOperands(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ' ';
    out += ops[i].text;
  }
  out += '\n';
  return out;
}

namespace {

// The operands in order, as the verbs and the '*' widths and precisions take them.
struct OperandCursor {
  // A reference, so the operand list must outlive the cursor. next only moves forward.
  const std::vector<Operand>& ops;
  size_t next = 0;

  bool AtEnd() const { return next >= ops.size(); }
  const Operand& Take() { return ops[next++]; }
  // A '*' takes the next operand, which counts only as an integer within a million either way.
  bool TakeInt(int* v) {
    if (AtEnd()) return false;
    // The operand is used up even if it turns out not to fit, so the verb then takes the one after
    // it.
    const Operand& o = Take();
    if (o.kind == Operand::Kind::kInt && o.i >= -1000000 && o.i <= 1000000) {
      *v = static_cast<int>(o.i);
      return true;
    }
    if (o.kind == Operand::Kind::kUint && o.u <= 1000000) {
      *v = static_cast<int>(o.u);
      return true;
    }
    return false;
  }
};

// Each function below reads one part of a verb's spec from format[i] and returns the index past it.

size_t ParseFlags(std::string_view format, size_t i, FormatFlags& f) {
  for (; i < format.size(); ++i) {
    char c = format[i];
    if (c == '#') {
      f.sharp = true;
    } else if (c == '0') {
      // Zero after minus has no effect, and minus after zero clears it, so "%-05d" and "%0-5d"
      // both pad with blanks on the right. Zeros are taken here as flags, which is why a width
      // cannot start with one.
      f.zero = !f.minus;
    } else if (c == '+') {
      f.plus = true;
    } else if (c == '-') {
      f.minus = true;
      f.zero = false;
    } else if (c == ' ') {
      f.space = true;
    } else {
      break;
    }
  }
  return i;
}

// Decimal digits into n, held at a million so a long run of digits cannot overflow.
size_t ParseDigits(std::string_view format, size_t i, int& n) {
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // The cap is applied at each digit, so n * 10 stays near ten million at most and fits an int.
    n = std::min(n * 10 + (format[i] - '0'), 1000000);
    ++i;
  }
  return i;
}

// Reads an optional width, as digits or '*'. When the operand does not fit, a note goes to out and
// the verb is still printed, without a width.
size_t ParseWidth(std::string_view format, size_t i, FormatFlags& f, OperandCursor& args, std::string& out) {
  if (i < format.size() && format[i] == '*') {
    ++i;
    if (args.TakeInt(&f.wid)) {
      f.wid_present = true;
      if (f.wid < 0) {
        // A negative '*' width means left-justified: -5 acts like "%-5d". The range check in
        // TakeInt keeps the negation from overflowing.
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
    } else {
      out += "%!(BADWIDTH)";
    }
    return i;
  }
  size_t after = ParseDigits(format, i, f.wid);
  if (after > i) f.wid_present = true;
  return after;
}

size_t ParsePrecision(std::string_view format, size_t i, FormatFlags& f, OperandCursor& args, std::string& out) {
  if (i >= format.size() || format[i] != '.') return i;
  ++i;
  // Set before any digit is seen, so a lone '.' means precision 0.
  f.prec_present = true;
  if (i < format.size() && format[i] == '*') {
    ++i;
    // TakeInt may have stored a negative number in f.prec, so the value is reset along with its
    // flag.
    if (!args.TakeInt(&f.prec) || f.prec < 0) {
      f.prec = 0;
      f.prec_present = false;
      out += "%!(BADPREC)";
    }
    return i;
  }
  return ParseDigits(format, i, f.prec);
}

// One verb with its flags: "%%", a missing operand, or the next operand printed under it. The
// flags are this verb's own; %v takes its '#' and '+' out of them.
void PrintVerb(std::string& out, uint32_t verb_rune, FormatFlags& f, OperandCursor& args) {
  // Comes before the operand check, so "%%" uses up no operand; its flags and width are ignored.
  if (verb_rune == '%') {
    out += '%';
    return;
  }
  if (args.AtEnd()) {
    out += "%!";
    AppendRune(out, verb_rune);
    out += "(MISSING)";
    return;
  }
  const Operand& op = args.Take();
  bool sharp_v = false;
  if (verb_rune == 'v') {
    if (f.sharp) {
      // For %v the sharp flag asks for Go syntax. Left on, it would also add prefixes inside the
      // value.
      f.sharp = false;
      sharp_v = true;
    }
    if (f.plus) f.plus = false;  // %+v adds field names to records; simple values ignore it
  }
  // PrintOperand takes the verb as a char, so a rune above ASCII must be reported here before
  // narrowing makes it some other verb.
  if (verb_rune > 0x7F) {
    out += "%!";
    AppendRune(out, verb_rune);
    out += '(';
    out += op.kind == Operand::Kind::kNil ? "<nil>" : (op.type.empty() ? "?" : op.type) + "=" + op.text;
    out += ')';
    return;
  }
  PrintOperand(out, op, static_cast<char>(verb_rune), f, sharp_v);
}

// Operands no verb took, as Go lists them: "%!(EXTRA int=1, string=a)".
void AppendExtraOperands(std::string& out, const OperandCursor& args) {
  if (args.AtEnd()) return;
  out += "%!(EXTRA ";
  for (size_t k = args.next; k < args.ops.size(); ++k) {
    if (k > args.next) out += ", ";
    if (args.ops[k].kind == Operand::Kind::kNil) {
      out += "<nil>";
    } else {
      out += args.ops[k].type.empty() ? std::string("?") : args.ops[k].type;
      out += '=';
      out += args.ops[k].text;
    }
  }
  out += ')';
}

}  // namespace

std::string SprintfOperands(std::string_view format, const std::vector<Operand>& ops) {
  std::string out;
  // A guess of 16 bytes per operand to save reallocations; it does not limit the result.
  out.reserve(format.size() + 16 * ops.size());
  OperandCursor args{ops};
  const size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    // Copies the text before the next '%' in one piece.
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    FormatFlags f;
    i = ParseFlags(format, i, f);
    i = ParseWidth(format, i, f, args, out);
    i = ParsePrecision(format, i, f, args, out);
    // The format ended inside a spec: "100%" gives 100%!(NOVERB). Operands left over are still
    // listed after the loop.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    size_t w;
    // The verb is decoded as a rune, so a multi-byte one is consumed whole. The width is at least
    // 1 even for a bad byte, so the loop moves on.
    uint32_t verb_rune = DecodeRune(format, i, &w);
    i += w;
    PrintVerb(out, verb_rune, f, args);
  }
  AppendExtraOperands(out, args);
  return out;
}

}  // namespace bp::text
