// Prints the known-answer table of tests/core/gotext_test.cpp from Go 1.19 itself:
//   GOCACHE=/tmp/gocache HOME=/tmp GOPROXY=off go run known_answers.go > ../../core/gotext_cases.inc
// Each row pairs the C++ call with the text Go produces for the same call.
package main

import (
	"errors"
	"fmt"
	"math"
	"strconv"
	"strings"
	"time"
)

type row struct {
	cpp string
	got string
}

func lit(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch {
		case c == '"' || c == '\\':
			b.WriteByte('\\')
			b.WriteByte(c)
		case c >= 0x20 && c < 0x7f && c != '?':
			b.WriteByte(c)
		default:
			fmt.Fprintf(&b, "\\%03o", c)
		}
	}
	b.WriteByte('"')
	return b.String()
}

func i64(v int64) string {
	if v == math.MinInt64 {
		return "INT64_MIN"
	}
	return fmt.Sprintf("%dLL", v)
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

func main() {
	inf := math.Inf(1)
	tenth, fifth := 0.1, 0.2
	rows := []row{
		// Quote
		{`Quote("a\"b\\\x00\x1b\x7f\u00a0é\xff😀\u2028\t"sv)`, strconv.Quote("a\"b\\\x00\x1b\x7f\u00a0é\xff😀\u2028\t")},
		{`Quote("\a\b\f\n\r\v\x01 ~"sv)`, strconv.Quote("\a\b\f\n\r\v\x01 ~")},
		{`Quote("\u00ad\u200b\ufeff\U000e0001\U0010ffff\xc0\x80\xed\xa0\x80")`, strconv.Quote("\u00ad\u200b\ufeff\U000e0001\U0010ffff\xc0\x80\xed\xa0\x80")},
		{`Quote("日本語 ñ ß ∑ €")`, strconv.Quote("日本語 ñ ß ∑ €")},
		// %v of floats
		{`FormatFloat(1e6)`, fmt.Sprint(1e6)},
		{`FormatFloat(123456)`, fmt.Sprint(123456.0)},
		{`FormatFloat(1234567)`, fmt.Sprint(1234567.0)},
		{`FormatFloat(123456789)`, fmt.Sprint(123456789.0)},
		{`FormatFloat(1e-4)`, fmt.Sprint(1e-4)},
		{`FormatFloat(1e-5)`, fmt.Sprint(1e-5)},
		{`FormatFloat(1e20)`, fmt.Sprint(1e20)},
		{`FormatFloat(5e-324)`, fmt.Sprint(5e-324)},
		{`FormatFloat(kTenth + kFifth)`, fmt.Sprint(tenth + fifth)},
		{`FormatFloat(-0.0)`, fmt.Sprint(math.Copysign(0, -1))},
		{`FormatFloat(1.7976931348623157e308)`, fmt.Sprint(1.7976931348623157e308)},
		{`FormatFloat(std::nan(""))`, fmt.Sprint(math.NaN())},
		{`FormatFloat(kInf)`, fmt.Sprint(inf)},
		{`FormatFloat(-kInf)`, fmt.Sprint(-inf)},
		{`FormatFloat(static_cast<double>(9007199254740993LL))`, fmt.Sprint(float64(9007199254740993))},
		{`FormatFloatFixed(1e21)`, strconv.FormatFloat(1e21, 'f', -1, 64)},
		{`FormatFloatFixed(1.5e-7)`, strconv.FormatFloat(1.5e-7, 'f', -1, 64)},
		{`FormatFloatFixed(-kInf)`, strconv.FormatFloat(-inf, 'f', -1, 64)},
		{`FormatFloatPrec(2.675, 2)`, fmt.Sprintf("%.2f", 2.675)},
		{`FormatFloatPrec(0.5, 0)`, fmt.Sprintf("%.0f", 0.5)},
		{`FormatFloatPrec(1.5, 0)`, fmt.Sprintf("%.0f", 1.5)},
		{`FormatFloatPrec(-1.005, 2)`, fmt.Sprintf("%.2f", -1.005)},
		// durations
		{`FormatDuration(Duration(0))`, time.Duration(0).String()},
		{`FormatDuration(Duration(999))`, time.Duration(999).String()},
		{`FormatDuration(Duration(1500))`, time.Duration(1500).String()},
		{`FormatDuration(Duration(1500000))`, time.Duration(1500000).String()},
		{`FormatDuration(Duration(5400000000000))`, time.Duration(5400000000000).String()},
		{`FormatDuration(Duration(120000000000))`, time.Duration(120000000000).String()},
		{`FormatDuration(Duration(1000512345))`, time.Duration(1000512345).String()},
		{`FormatDuration(Duration(360000000000000))`, time.Duration(360000000000000).String()},
		{`FormatDuration(Duration(-1500000000))`, time.Duration(-1500000000).String()},
		{`FormatDuration(Duration(INT64_MIN))`, time.Duration(math.MinInt64).String()},
		{`FormatDuration(Duration(INT64_MAX))`, time.Duration(math.MaxInt64).String()},
		// Sprint / Sprintln
		{`Sprint("a", 1, 2, "b", "c", 3.5, nullptr)`, fmt.Sprint("a", 1, 2, "b", "c", 3.5, nil)},
		{`Sprint(1, 2.5, true, Error(), "x")`, fmt.Sprint(1, 2.5, true, error(nil), "x")},
		{`Sprintln("a", 1, "b")`, fmt.Sprintln("a", 1, "b")},
		{`Sprint(std::map<std::string, int>{{"b", 1}, {"a", 2}})`, fmt.Sprint(map[string]int{"b": 1, "a": 2})},
		{`Sprint(std::map<std::string, std::vector<int>>{{"k", {1, 2}}})`, fmt.Sprint(map[string][]int{"k": {1, 2}})},
		{`Sprint(std::map<std::string, int>{}, std::vector<std::string>{})`, fmt.Sprint(map[string]int{}, []string{})},
		{`Sprint(std::vector<std::string>{"a", "b"}, std::vector<double>{1e6, 0.5})`, fmt.Sprint([]string{"a", "b"}, []float64{1e6, 0.5})},
		{`Sprint(Duration(1500000000), 'A', 1.5f, 0.1f)`, fmt.Sprint(time.Duration(1500000000), byte('A'), float32(1.5), float32(0.1))},
		// Sprintf verbs
		{`Sprintf("%s|%d|%v|%q", "x", 42, 1.5, "a\nb")`, fmt.Sprintf("%s|%d|%v|%q", "x", 42, 1.5, "a\nb")},
		{`Sprintf("%x|%X|%016x|%#x|%x", 255, 255, uint64_t(0x900150983cd24fb0ULL), 255, -255)`, fmt.Sprintf("%x|%X|%016x|%#x|%x", 255, 255, uint64(0x900150983cd24fb0), 255, -255)},
		{`Sprintf("%x|% x|%X", "hi", "hi", "\xff")`, fmt.Sprintf("%x|% x|%X", "hi", "hi", "\xff")},
		{`Sprintf("%f|%.2f|%.f|%.f|%g|%e|%.3e", 3.14159, 2.5, 2.5, 3.5, 1e21, 123456.0, 0.000123456)`, fmt.Sprintf("%f|%.2f|%.f|%.f|%g|%e|%.3e", 3.14159, 2.5, 2.5, 3.5, 1e21, 123456.0, 0.000123456)},
		{`Sprintf("%t|%v|%T|%T|%T|%T", true, false, 1, "s", 1.5, int64_t(1))`, fmt.Sprintf("%t|%v|%T|%T|%T|%T", true, false, 1, "s", 1.5, int64(1))},
		{`Sprintf("%T|%T|%T|%T", uint64_t(1), std::vector<std::string>{}, std::map<std::string, int>{}, nullptr)`, fmt.Sprintf("%T|%T|%T|%T", uint64(1), []string{}, map[string]int{}, nil)},
		{`Sprintf("%%|%5d|%-5d|%05d|%+d|% d|%-27s|%-2s|", 42, 42, -42, 42, 42, "name", "abc")`, fmt.Sprintf("%%|%5d|%-5d|%05d|%+d|% d|%-27s|%-2s|", 42, 42, -42, 42, 42, "name", "abc")},
		{`Sprintf("%8.3f|%-8.2f|%08.3f|%+.1f|% .1f|%6.2f", 3.14159, 2.5, -3.14159, 1.0, 1.0, kInf)`, fmt.Sprintf("%8.3f|%-8.2f|%08.3f|%+.1f|% .1f|%6.2f", 3.14159, 2.5, -3.14159, 1.0, 1.0, inf)},
		{`Sprintf("%.3s|%5.1s|%05s|%.0d|%.3d|%8.3d", "abcdef", "xyz", "ab", 0, 7, -7)`, fmt.Sprintf("%.3s|%5.1s|%05s|%.0d|%.3d|%8.3d", "abcdef", "xyz", "ab", 0, 7, -7)},
		{`Sprintf("%d|%s|%t|%f|%x", "x", 5, 1, "y", 1.5)`, fmt.Sprintf("%d|%s|%t|%f|%x", "x", 5, 1, "y", 1.5)},
		{`Sprintf("%s|%d|%v", nullptr, nullptr, nullptr)`, fmt.Sprintf("%s|%d|%v", nil, nil, nil)},
		{`Sprintf("%s %d %s")`, fmt.Sprintf("%s %d %s")},
		{`Sprintf("%d", 1, "a", 2.5, nullptr)`, fmt.Sprintf("%d", 1, "a", 2.5, nil)},
		{`Sprintf("abc%")`, fmt.Sprintf("abc%")},
		{`Sprintf("%z", 3)`, fmt.Sprintf("%z", 3)},
		{`Sprintf("%#v|%#v|%#v|%#v|%#v", "a\"b", 42, uint64_t(31), true, 1e6)`, fmt.Sprintf("%#v|%#v|%#v|%#v|%#v", "a\"b", 42, uint64(31), true, 1e6)},
		{`Sprintf("%#v", std::map<std::string, std::string>{{"user", "u"}, {"pass", "xxx"}})`, fmt.Sprintf("%#v", map[string]string{"user": "u", "pass": "xxx"})},
		{`Sprintf("%#v|%v", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"})`, fmt.Sprintf("%#v|%v", []string{"a", "b"}, []string{"a", "b"})},
		{`Sprintf("%q|%d|%x", std::vector<std::string>{"a", "b"}, std::vector<int>{1, 2}, std::vector<int>{10, 11})`, fmt.Sprintf("%q|%d|%x", []string{"a", "b"}, []int{1, 2}, []int{10, 11})},
		{`Sprintf("%v|%s|%d|%q", Duration(1500000000), Duration(90000000000), Duration(1500), Duration(1000))`, fmt.Sprintf("%v|%s|%d|%q", time.Duration(1500000000), time.Duration(90000000000), time.Duration(1500), time.Duration(1000))},
		{`Sprintf("%v|%s|%q|%d", Error::New("boom"), Error::New("x"), Error::New("y\n"), Error::New("z"))`, fmt.Sprintf("%v|%s|%q|%d", errors.New("boom"), errors.New("x"), errors.New("y\n"), errors.New("z"))},
		{`Sprintf("%#v|%v", Error::New("boom"), Error())`, fmt.Sprintf("%#v|%v", errors.New("boom"), error(nil))},
		{`Sprintf("%c|%q|%U|%b|%o|%O|%#o", 65, 65, 0x1F600, 5, 8, 8, 8)`, fmt.Sprintf("%c|%q|%U|%b|%o|%O|%#o", 65, 65, 0x1F600, 5, 8, 8, 8)},
		{`Sprintf("%*d|%-*d|%.*f", 5, 1, 4, 2, 2, 3.14159)`, fmt.Sprintf("%*d|%-*d|%.*f", 5, 1, 4, 2, 2, 3.14159)},
		{`Sprintf("%#q|%+q|%#q", "abc", "é\x01", "a`+"`"+`b")`, fmt.Sprintf("%#q|%+q|%#q", "abc", "é\x01", "a`b")},
		{`Sprintf("%v|%.2f|%v|%d", 1.5f, 0.1f, 'A', int8_t(-5))`, fmt.Sprintf("%v|%.2f|%v|%d", float32(1.5), float32(0.1), byte('A'), int8(-5))},
		{`Sprintf("%6.2f%%|%v", 12.345, std::nan(""))`, fmt.Sprintf("%6.2f%%|%v", 12.345, math.NaN())},
		{`Sprintf("%s", "日本語")`, fmt.Sprintf("%s", "日本語")},
		{`Sprintf("%5s|%-5s|", "日本", "é")`, fmt.Sprintf("%5s|%-5s|", "日本", "é")},
	}
	fmt.Println("// Generated by tests/testdata/gotext/known_answers.go with Go 1.19; do not edit by hand.")
	for _, r := range rows {
		fmt.Printf("TEXT(%s, %s, %s)\n", lit(r.cpp), r.cpp, lit(r.got))
	}
	// Parsers: the input, whether Go accepted it, and the value or the error text.
	durs := []string{"0", "+5s", "-1.5h", ".5s", "1h30m", "1.000000001s", "1µs", "1μs", "3us", "100ns", "2562047h47m16.854775807s",
		"-2562047h47m16.854775808s", "30", "1x", "abc", "", "9223372036854775808ns", "1__0s", "-", ".s", "1.s", "5s3", "1µx", "0.0000000001s"}
	fmt.Println("// durations")
	for _, s := range durs {
		d, err := time.ParseDuration(s)
		fmt.Printf("DUR(%s, %s, %s)\n", lit(s), i64(int64(d)), lit(errText(err)))
	}
	ints := []string{"0", "42", "-42", "+7", "0x1F", "0X1f", "0o17", "017", "0b101", "1_000", "0x_1f", "_1", "1__0", "1_", "0x", "08", "9223372036854775807",
		"9223372036854775808", "-9223372036854775808", "-9223372036854775809", "99999999999999999999", "", "-", "1e3", " 1", "0_7"}
	fmt.Println("// ints")
	for _, s := range ints {
		v, err := strconv.ParseInt(s, 0, 64)
		fmt.Printf("INT(%s, %s, %s)\n", lit(s), i64(v), lit(errText(err)))
	}
	uints := []string{"0", "18446744073709551615", "18446744073709551616", "-1", "+1", "0xffffffffffffffff", "1_0"}
	fmt.Println("// uints")
	for _, s := range uints {
		v, err := strconv.ParseUint(s, 0, 64)
		fmt.Printf("UINT(%s, %dULL, %s)\n", lit(s), v, lit(errText(err)))
	}
	bools := []string{"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False", "yes", "tRUE", ""}
	fmt.Println("// bools")
	for _, s := range bools {
		v, err := strconv.ParseBool(s)
		fmt.Printf("BOOL(%s, %v, %s)\n", lit(s), v, lit(errText(err)))
	}
	floats := []string{"1.5", "-0.25", "1e3", "1E-3", ".5", "5.", "1_000.5", "0x1p-2", "0x1.8p1", "inf", "-Infinity", "+INF", "1e400", "-1e400", "1e-400",
		"abc", "", "1e", "1.2.3", "0x1.8", "1_", " 1", "NaN"}
	fmt.Println("// floats")
	for _, s := range floats {
		v, err := strconv.ParseFloat(s, 64)
		if math.IsNaN(v) {
			fmt.Printf("FLOAT(%s, std::nan(\"\"), %s)\n", lit(s), lit(errText(err)))
		} else if math.IsInf(v, 0) {
			fmt.Printf("FLOAT(%s, %skInf, %s)\n", lit(s), map[bool]string{true: "-", false: ""}[v < 0], lit(errText(err)))
		} else {
			fmt.Printf("FLOAT(%s, %s, %s)\n", lit(s), strconv.FormatFloat(v, 'g', -1, 64), lit(errText(err)))
		}
	}
}
