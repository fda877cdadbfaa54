package main

import (
	"encoding/gob"
	"fmt"
	"io"
	"net"
	"os"
	"testing"
)

// follow drops what comes while nobody listens, sends the rest as it comes, and after the
// reader hung up dials again and sends the record with its type on the new connection.
func TestFollowReconnectsAndDropsWhileNobodyListens(t *testing.T) {
	addr := fmt.Sprintf("@gob-writer-follow-test-%d", os.Getpid())
	in, feed := io.Pipe()
	done := make(chan error, 1)
	go func() { done <- follow(addr, in, io.Discard) }()
	line := func(q uint64) {
		t.Helper()
		if _, err := fmt.Fprintf(feed, `{"Query":%d,"Database":"shop","Text":"e30=","Internal":{"collection":"b3JkZXJz"}}`+"\n", q); err != nil {
			t.Fatal(err)
		}
	}
	line(1) // nobody listens yet: dropped
	// A blank line is skipped; its write returns only once record 1 was dealt with.
	if _, err := io.WriteString(feed, "\n"); err != nil {
		t.Fatal(err)
	}

	l, err := net.ListenUnix("unix", &net.UnixAddr{Name: addr, Net: "unix"})
	if err != nil {
		t.Fatal(err)
	}
	defer l.Close()
	accepted := make(chan net.Conn, 2)
	go func() {
		for {
			c, err := l.Accept()
			if err != nil {
				return
			}
			accepted <- c
		}
	}()
	read := func(c net.Conn) QuerySample {
		t.Helper()
		var r QuerySample
		if err := gob.NewDecoder(c).Decode(&r); err != nil {
			t.Fatal(err)
		}
		return r
	}

	line(2)
	first := <-accepted
	if r := read(first); r.Query != 2 || r.Database != "shop" || string(r.Text) != "{}" || string(r.Internal["collection"]) != "orders" {
		t.Fatalf("first record %+v", r)
	}
	first.Close()
	line(3)
	second := <-accepted
	defer second.Close()
	if r := read(second); r.Query != 3 {
		t.Fatalf("after the reconnect %+v", r)
	}
	feed.Close()
	if err := <-done; err != nil {
		t.Fatal(err)
	}
}
