// gob_writer writes query-sample records with Go's encoding/gob, as the capture agent does,
// for the agent's decoder tests, its link tests and its benchmark.
//
//	gob_writer -mode basic -out file.bin        write to a file ("-" or no -out: stdout)
//	gob_writer -mode basic -connect @name       dial a Unix stream socket (abstract when it starts with "@")
//	gob_writer -mode many -count 1000 -out f    1000 realistic samples
//	gob_writer -mode explainable -count 3 ...   samples with the command's BSON, to be explained
//	gob_writer -mode big -count 40 -size 8388608 ...  explainable samples whose texts take -size bytes
//	gob_writer -mode huge-command|long-collection -query 6001 ...  one explainable sample over a bound
//	gob_writer -mode basic -connect @n -pattern reconnect|parallel [-hold]
//	gob_writer -mode stream -connect @name  the records given on stdin, one JSON object a line
//
// -query gives every record of the mode that query ID.
// -pattern reconnect writes the records, closes, dials again and writes them again with a new
// encoder (so the same type ids are sent again); parallel opens a second connection while the
// first is open and writes on both. -hold keeps every connection open until stdin closes.
// Modes are listed in the table `modes` below; mode stream is the capture agent itself (see
// `follow`).
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/url"
	"os"
	"strings"
	"time"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// QuerySample is the capture agent's record: the 18 fields in their order.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// A plan of a user type the reader cannot take as text: skipped by its length.
type StructPlan struct {
	Stage string
	Cost  float64
	Inner interface{}
}

type InnerPlan struct{ Keys []string }

type Nested struct {
	A int
	B []string
	C map[string]int
}

type Node struct {
	V    int
	Next *Node
}

// UnknownSample has the known fields in another order among fields the reader does not know,
// one of every wire kind.
type UnknownSample struct {
	Text      []byte
	Extra     Nested
	Query     uint64
	Tags      map[string]int
	Any       interface{}
	When      time.Time
	Ints      []int
	Pair      [2]int
	Z         complex128
	Addr      net.IP
	Link      *url.URL
	Database  string
	Tree      *Node
	Plan      interface{}
	Internal  map[string][]byte
	Truncated bool
}

func chain(n int) *Node {
	var head *Node
	for i := 0; i < n; i++ {
		head = &Node{V: i + 1, Next: head}
	}
	return head
}

func basic() []interface{} {
	return []interface{}{
		&QuerySample{Query: 0x900150983cd24fb0, Database: "shop", Host: 123, Ts: 1700000000, Latency: 0.25,
			Text: []byte("abc")},
		&QuerySample{Query: 2, Database: "shop", Host: 123, Ts: 1700000001, Latency: 1.5, Text: []byte("{\"find\":\"orders\"}"),
			Plan:         "plan-text",
			FailedRules:  []*RuleResult{{Id: "r1", Message: "m"}},
			ExplainError: &ExplainError{Code: -13, Message: "x"},
			Internal:     map[string][]byte{"collection": []byte("orders")}},
	}
}

func allKinds() []interface{} {
	return []interface{}{
		&QuerySample{Query: ^uint64(0), Database: "db", User: "alice", Origin: "10.0.0.5:5123", ApplicationName: "app",
			Host: 1 << 40, Ts: ^uint32(0), Latency: -2.5e-7, Text: []byte("find\x00\xff"), Truncated: true,
			SampleError: "boom", SampleWarnings: 7, Plan: []byte("{\"stage\":\"IXSCAN\"}"),
			FailedRules:  []*RuleResult{{Id: "r1", Message: "first"}, {Id: "r2"}},
			ExplainError: &ExplainError{Code: 9223372036854775807, CodeStr: "Big", Message: "long"},
			ConnectionId: "conn42", Internal: map[string][]byte{"collection": []byte("orders")},
			TextEmptyReason: "capture"},
		// Every field zero: only the end of the struct is sent.
		&QuerySample{},
		// An empty non-nil map is sent (count 0); an empty non-nil slice is not.
		&QuerySample{Query: 5, Internal: map[string][]byte{}, FailedRules: []*RuleResult{}, ExplainError: &ExplainError{}},
	}
}

// unknown's interfaces hold user types whose definitions Go writes in the middle of the
// record (it flushes the record so far as a message first). An interface value that itself
// holds an interface of a type not sent before cannot be skipped, by Go's decoder or ours:
// its byte count covers only part of it. None is written here.
func unknown() []interface{} {
	gob.Register(&StructPlan{})
	gob.Register(InnerPlan{})
	link, _ := url.Parse("https://example.invalid/x?y=1")
	return []interface{}{
		&UnknownSample{Text: []byte("abc"), Extra: Nested{A: -1, B: []string{"x", "y"}, C: map[string]int{"k": 1}},
			Query: 77, Tags: map[string]int{"t": 2}, Any: &StructPlan{Stage: "COLLSCAN", Cost: 1.5},
			When: time.Date(2024, 3, 5, 14, 7, 9, 123456789, time.UTC), Ints: []int{1, -2, 3}, Pair: [2]int{4, 5},
			Z: complex(1.5, -2), Addr: net.IPv4(10, 0, 0, 1), Link: link, Database: "shop", Tree: chain(20),
			Plan:     &StructPlan{Stage: "IXSCAN"},
			Internal: map[string][]byte{"find": []byte("{}")}, Truncated: true},
		&UnknownSample{Query: 78, Plan: "text-plan", Any: InnerPlan{Keys: []string{"a"}}, Database: "shop"},
	}
}

func deep() []interface{} {
	return []interface{}{&UnknownSample{Query: 1, Tree: chain(150)}}
}

func many(n int) []interface{} {
	out := make([]interface{}, 0, n)
	for i := 0; i < n; i++ {
		s := &QuerySample{Query: 0x9e3779b97f4a7c15 * uint64(i+1), Database: "shop", User: "app_user",
			Origin: fmt.Sprintf("10.0.%d.%d:%d", i%7, i%250, 40000+i%20000), ApplicationName: "checkout-service",
			Host: 123, Ts: 1700000000 + uint32(i), Latency: float64(i%97) * 0.0131,
			Text: []byte(fmt.Sprintf(`{"find":"orders","filter":{"customer":%d,"status":{"$in":["open","paid"]}},"sort":{"created":-1},"limit":%d}`, i, 10+i%40)),
			ConnectionId: fmt.Sprintf("conn%d", i%300),
			Internal: map[string][]byte{"collection": []byte("orders")}}
		if i%10 == 0 {
			s.FailedRules = []*RuleResult{{Id: "no-index", Message: "collection scan"}}
		}
		if i%25 == 0 {
			s.Truncated = true
			s.SampleWarnings = 1
		}
		out = append(out, s)
	}
	return out
}

// bsonDoc is a BSON document of the given elements, each already encoded.
func bsonDoc(elems ...[]byte) []byte {
	body := []byte{}
	for _, e := range elems {
		body = append(body, e...)
	}
	n := len(body) + 5
	out := []byte{byte(n), byte(n >> 8), byte(n >> 16), byte(n >> 24)}
	out = append(out, body...)
	return append(out, 0)
}

func bsonString(key, v string) []byte {
	n := len(v) + 1
	e := append([]byte{0x02}, key...)
	e = append(e, 0, byte(n), byte(n>>8), byte(n>>16), byte(n>>24))
	e = append(e, v...)
	return append(e, 0)
}

func bsonSub(key string, doc []byte) []byte {
	e := append([]byte{0x03}, key...)
	e = append(e, 0)
	return append(e, doc...)
}

// explainable samples carry the command's BSON, as the capture agent sends it, so the agent can
// explain them: a find on shop.orders by status.
func explainable(n int) []interface{} {
	out := make([]interface{}, 0, n)
	for i := 0; i < n; i++ {
		status := fmt.Sprintf("s%d", i)
		out = append(out, &QuerySample{Query: 0x5eed000000000001 + uint64(i), Database: "shop", User: "app_user",
			Origin: "10.0.0.7:4100", Host: 42, Ts: 1700000000 + uint32(i), Latency: 0.5,
			Text: []byte(fmt.Sprintf(`{"find":"orders","filter":{"status":%q}}`, status)),
			Internal: map[string][]byte{"collection": []byte("orders"),
				"bson": bsonDoc(bsonString("find", "orders"), bsonSub("filter", bsonDoc(bsonString("status", status))))}})
	}
	return out
}

// textSize is the length of each text of mode "big" (-size).
var textSize = 8 << 20

// big samples are explainable ones whose texts are padded to textSize bytes, as a capture agent
// with no length limit of its own would send them.
func big(n int) []interface{} {
	out := explainable(n)
	for _, r := range out {
		s := r.(*QuerySample)
		text := string(s.Text[:len(s.Text)-1]) + `,"pad":"`
		if pad := textSize - len(text) - 2; pad > 0 {
			text += strings.Repeat("x", pad)
		}
		s.Text = []byte(text + `"}`)
	}
	return out
}

func bsonInt32(key string, v int32) []byte {
	e := append([]byte{0x10}, key...)
	return append(e, 0, byte(v), byte(v>>8), byte(v>>16), byte(v>>24))
}

func bsonArray(key string, elems ...[]byte) []byte {
	e := append([]byte{0x04}, key...)
	e = append(e, 0)
	return append(e, bsonDoc(elems...)...)
}

// hugeCommand is an explainable sample whose command is a find by 120,000 values ($in), 1.3 MB
// of BSON, with a short text: a command over the 1 MiB the agent keeps of one.
func hugeCommand() []interface{} {
	s := explainable(1)[0].(*QuerySample)
	values := make([][]byte, 120000)
	for i := range values {
		values[i] = bsonInt32(fmt.Sprint(i), int32(i))
	}
	s.Text = []byte(`{"find":"orders","filter":{"status":{"$in":[0,1,2,...]}}}`)
	s.Internal["bson"] = bsonDoc(bsonString("find", "orders"),
		bsonSub("filter", bsonDoc(bsonSub("status", bsonDoc(bsonArray("$in", values...))))))
	return []interface{}{s}
}

// longCollection is an explainable sample whose collection name takes 5000 bytes, over the
// 4 KiB the agent keeps of a name.
func longCollection() []interface{} {
	s := explainable(1)[0].(*QuerySample)
	s.Internal["collection"] = []byte(strings.Repeat("c", 5000))
	return []interface{}{s}
}

// Records whose field of a known name has a kind the reader must refuse.
type HostInt struct {
	Query uint64
	Host  int64
}
type TsString struct{ Ts string }
type TextString struct{ Text string }
type DatabaseBytes struct{ Database []byte }
type PlanString struct{ Plan string }
type TruncatedUint struct{ Truncated uint }
type InternalStrings struct{ Internal map[string]string }
type FailedRulesStrings struct{ FailedRules []string }
type ExplainErrorInt struct{ ExplainError int }
type CodeUint struct{ ExplainError struct{ Code uint64 } }
type TsWide struct {
	Query uint64
	Ts    uint64
}
type WarningsWide struct{ SampleWarnings uint64 }

var modes = map[string]func(count int) []interface{}{
	"basic":               func(int) []interface{} { return basic() },
	"all-kinds":           func(int) []interface{} { return allKinds() },
	"unknown":             func(int) []interface{} { return unknown() },
	"deep":                func(int) []interface{} { return deep() },
	"many":                many,
	"explainable":         explainable,
	"big":                 big,
	"huge-command":        func(int) []interface{} { return hugeCommand() },
	"long-collection":     func(int) []interface{} { return longCollection() },
	"mismatch-host":       func(int) []interface{} { return []interface{}{&HostInt{Query: 1, Host: 2}} },
	"mismatch-ts":         func(int) []interface{} { return []interface{}{&TsString{Ts: "now"}} },
	"mismatch-text":       func(int) []interface{} { return []interface{}{&TextString{Text: "abc"}} },
	"mismatch-database":   func(int) []interface{} { return []interface{}{&DatabaseBytes{Database: []byte("d")}} },
	"mismatch-plan":       func(int) []interface{} { return []interface{}{&PlanString{Plan: "p"}} },
	"mismatch-truncated":  func(int) []interface{} { return []interface{}{&TruncatedUint{Truncated: 1}} },
	"mismatch-internal":   func(int) []interface{} { return []interface{}{&InternalStrings{Internal: map[string]string{"k": "v"}}} },
	"mismatch-rules":      func(int) []interface{} { return []interface{}{&FailedRulesStrings{FailedRules: []string{"r"}}} },
	"mismatch-explain":    func(int) []interface{} { return []interface{}{&ExplainErrorInt{ExplainError: 3}} },
	"mismatch-code":       func(int) []interface{} { return []interface{}{&CodeUint{}} },
	"overflow-ts":         func(int) []interface{} { return []interface{}{&TsWide{Query: 1, Ts: 1 << 32}} },
	"overflow-warnings":   func(int) []interface{} { return []interface{}{&WarningsWide{SampleWarnings: 1 << 40}} },
	"fits-ts":             func(int) []interface{} { return []interface{}{&TsWide{Query: 1, Ts: 1<<32 - 1}} },
	"broken":              func(int) []interface{} { return basic()[:1] },
}

// brokenTail follows the records of mode "broken": a value message whose first field delta
// points past the 18 fields of the record.
var brokenTail = []byte{0x03, 0xff, 0x82, 0x7f}

func write(w io.Writer, records []interface{}, broken bool) error {
	enc := gob.NewEncoder(w)
	for _, r := range records {
		if err := enc.Encode(r); err != nil {
			return err
		}
	}
	if broken {
		_, err := w.Write(brokenTail)
		return err
	}
	return nil
}

func dial(addr string) (net.Conn, error) {
	if strings.HasPrefix(addr, "@") {
		// Go spells an abstract address with a leading "@".
		return net.DialUnix("unix", nil, &net.UnixAddr{Name: addr, Net: "unix"})
	}
	return net.Dial("unix", addr)
}

func main() {
	mode := flag.String("mode", "basic", "record set")
	count := flag.Int("count", 1000, "records for mode many")
	out := flag.String("out", "-", "output file, - for stdout")
	connect := flag.String("connect", "", "Unix socket to dial; @name for the abstract namespace")
	pattern := flag.String("pattern", "once", "once, reconnect or parallel (with -connect)")
	hold := flag.Bool("hold", false, "keep connections open until stdin closes")
	flag.IntVar(&textSize, "size", textSize, "text bytes for mode big")
	query := flag.Uint64("query", 0, "the query ID of every record (0: the mode's own)")
	flag.Parse()

	if *mode == "stream" {
		if *connect == "" {
			fmt.Fprintln(os.Stderr, "gob_writer: mode stream needs -connect")
			os.Exit(2)
		}
		if err := follow(*connect, os.Stdin, os.Stderr); err != nil {
			fmt.Fprintln(os.Stderr, "gob_writer:", err)
			os.Exit(1)
		}
		return
	}
	gen, ok := modes[*mode]
	if !ok {
		fmt.Fprintf(os.Stderr, "unknown mode %q\n", *mode)
		os.Exit(2)
	}
	records := gen(*count)
	if *query != 0 {
		for _, r := range records {
			if s, ok := r.(*QuerySample); ok {
				s.Query = *query
			}
		}
	}
	broken := *mode == "broken"
	if err := run(records, broken, *out, *connect, *pattern, *hold); err != nil {
		fmt.Fprintln(os.Stderr, "gob_writer:", err)
		os.Exit(1)
	}
}

func run(records []interface{}, broken bool, out, connect, pattern string, hold bool) error {
	if connect == "" {
		if out == "-" {
			w := bufio.NewWriter(os.Stdout)
			if err := write(w, records, broken); err != nil {
				return err
			}
			return w.Flush()
		}
		f, err := os.Create(out)
		if err != nil {
			return err
		}
		if err := write(f, records, broken); err != nil {
			f.Close()
			return err
		}
		return f.Close()
	}
	var open []net.Conn
	defer func() {
		if hold {
			io.Copy(io.Discard, os.Stdin)
		}
		for _, c := range open {
			c.Close()
		}
	}()
	first, err := dial(connect)
	if err != nil {
		return err
	}
	open = append(open, first)
	switch pattern {
	case "once":
		return write(first, records, broken)
	case "reconnect":
		if err := write(first, records, false); err != nil {
			return err
		}
		first.Close()
		open = nil
		second, err := dial(connect)
		if err != nil {
			return err
		}
		open = append(open, second)
		return write(second, records, broken)
	case "parallel":
		// The first connection writes one record, the second its whole set while the first
		// is still open, then the first the rest.
		enc := gob.NewEncoder(first)
		if err := enc.Encode(records[0]); err != nil {
			return err
		}
		second, err := dial(connect)
		if err != nil {
			return err
		}
		open = append(open, second)
		if err := write(second, records, false); err != nil {
			return err
		}
		for _, r := range records[1:] {
			if err := enc.Encode(r); err != nil {
				return err
			}
		}
		if broken {
			_, err := first.Write(brokenTail)
			return err
		}
		return nil
	}
	return fmt.Errorf("unknown pattern %q", pattern)
}

// follow writes each record that arrives on in, one JSON object a line with the record's field
// names ([]byte fields such as Text and the Internal values in Base64, as encoding/json has
// them), to the socket as it comes, as a capture agent streams its samples. With no connection
// it dials first; when the socket does not listen yet, or the connection broke and a second
// dial fails too, the record is dropped, as a capture agent drops samples while nobody takes
// them. Every connection gets its own encoder, so each sends the type again. It ends, closing
// the connection, when in closes; a line that is not a record is an error.
func follow(connect string, in io.Reader, log io.Writer) error {
	var conn net.Conn
	var enc *gob.Encoder
	defer func() {
		if conn != nil {
			conn.Close()
		}
	}()
	connected := false
	send := func(r *QuerySample) error {
		if conn == nil {
			c, err := dial(connect)
			if err != nil {
				return err
			}
			conn, enc = c, gob.NewEncoder(c)
			if !connected {
				fmt.Fprintln(log, "gob_writer: connected to", connect)
			}
			connected = true
		}
		err := enc.Encode(r)
		if err != nil {
			conn.Close()
			conn, enc = nil, nil
		}
		return err
	}
	lines := bufio.NewScanner(in)
	lines.Buffer(make([]byte, 64*1024), 4<<20)
	sent, dropped := 0, 0
	for lines.Scan() {
		if len(strings.TrimSpace(lines.Text())) == 0 {
			continue
		}
		var r QuerySample
		if err := json.Unmarshal(lines.Bytes(), &r); err != nil {
			return fmt.Errorf("record %d: %v", sent+dropped+1, err)
		}
		err := send(&r)
		if err != nil && connected {
			// The connection broke (the agent restarted its link, or stopped): once more on a new one.
			fmt.Fprintln(log, "gob_writer: connection lost:", err)
			connected = false
			err = send(&r)
		}
		if err != nil {
			dropped++
			continue
		}
		sent++
	}
	fmt.Fprintf(log, "gob_writer: %d records sent, %d dropped\n", sent, dropped)
	return lines.Err()
}
