package main

// Go's own decoder on the benchmark stream, for comparison with bench/gob_decode.cpp on the
// same machine. BP_GOB_STREAM names the file the C++ benchmark reads (build/bench/gob_1000.bin,
// written by `gob_writer -mode many -count 1000`); without it the same records are encoded here.
//
//	cd tests/peers/gob_writer && GOCACHE=/tmp/gocache GOTOOLCHAIN=local GOPROXY=off \
//	    BP_GOB_STREAM=$PWD/../../../build/bench/gob_1000.bin go test -run '^$' -bench Decode

import (
	"bytes"
	"encoding/gob"
	"io"
	"os"
	"testing"
)

func stream(b *testing.B) []byte {
	if path := os.Getenv("BP_GOB_STREAM"); path != "" {
		data, err := os.ReadFile(path)
		if err != nil {
			b.Fatal(err)
		}
		return data
	}
	var buf bytes.Buffer
	if err := write(&buf, many(1000), false); err != nil {
		b.Fatal(err)
	}
	return buf.Bytes()
}

func BenchmarkDecode1000Samples(b *testing.B) {
	data := stream(b)
	b.SetBytes(int64(len(data)))
	b.ReportAllocs()
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		dec := gob.NewDecoder(bytes.NewReader(data))
		n := 0
		for {
			var s QuerySample
			if err := dec.Decode(&s); err == io.EOF {
				break
			} else if err != nil {
				b.Fatal(err)
			}
			n++
		}
		if n != 1000 {
			b.Fatalf("decoded %d samples", n)
		}
	}
}
