// proofcheck reads one offline inclusion proof (c2sp.org/tlog-proof@v1) on
// standard input and checks it with Go's golang.org/x/mod/sumdb/note and
// sumdb/tlog: the checkpoint note's signature against the verifier key in
// its argument, and the audit path from the leaf in the proof's extra field
// to the checkpoint's root. It prints "ok" and the index and size, or why
// it fails and exits 1.
package main

import (
	"encoding/base64"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func main() {
	input, err := io.ReadAll(os.Stdin)
	if err != nil {
		fail("read: %v", err)
	}
	head, checkpoint, found := strings.Cut(string(input), "\n\n")
	if !found {
		fail("no empty line")
	}
	lines := strings.Split(head, "\n")
	if len(lines) < 3 || lines[0] != "c2sp.org/tlog-proof@v1" || !strings.HasPrefix(lines[1], "extra ") ||
		!strings.HasPrefix(lines[2], "index ") {
		fail("not a proof with extra: %q", head)
	}
	leaf, err := base64.StdEncoding.DecodeString(lines[1][len("extra "):])
	if err != nil {
		fail("extra not base64")
	}
	index, err := strconv.ParseInt(lines[2][len("index "):], 10, 64)
	if err != nil {
		fail("bad index")
	}
	var path tlog.RecordProof
	for _, line := range lines[3:] {
		h, err := tlog.ParseHash(line)
		if err != nil {
			fail("bad hash %q", line)
		}
		path = append(path, h)
	}
	verifier, err := note.NewVerifier(os.Args[1])
	if err != nil {
		fail("NewVerifier: %v", err)
	}
	opened, err := note.Open([]byte(checkpoint), note.VerifierList(verifier))
	if err != nil {
		fail("note.Open: %v", err)
	}
	body := strings.Split(opened.Text, "\n")
	if len(body) < 4 {
		fail("checkpoint text %q", opened.Text)
	}
	size, err := strconv.ParseInt(body[1], 10, 64)
	if err != nil {
		fail("bad size")
	}
	root, err := tlog.ParseHash(body[2])
	if err != nil {
		fail("bad root")
	}
	if err := tlog.CheckRecord(path, size, root, index, tlog.RecordHash(leaf)); err != nil {
		fail("CheckRecord: %v", err)
	}
	fmt.Printf("ok %d %d\n", index, size)
}
