// tlogcheck reads what tlog_sample writes on standard input and checks it
// with Go's golang.org/x/mod/sumdb/note and sumdb/tlog: every checkpoint's
// signature against the verifier key, its root against the tree Go builds
// from the same leaves, every audit path and every consistency proof. It
// prints how many items it checked, or the first that fails and exits 1.
package main

import (
	"bufio"
	"encoding/base64"
	"fmt"
	"os"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

type memoryHashes []tlog.Hash

func (m memoryHashes) ReadHashes(indexes []int64) ([]tlog.Hash, error) {
	out := make([]tlog.Hash, len(indexes))
	for i, index := range indexes {
		if index < 0 || index >= int64(len(m)) {
			return nil, fmt.Errorf("no stored hash %d", index)
		}
		out[i] = m[index]
	}
	return out, nil
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func hashes(field string) []tlog.Hash {
	if field == "-" {
		return nil
	}
	var out []tlog.Hash
	for _, text := range strings.Split(field, ",") {
		h, err := tlog.ParseHash(text)
		if err != nil {
			fail("bad hash %q: %v", text, err)
		}
		out = append(out, h)
	}
	return out
}

func number(field string) int64 {
	n, err := strconv.ParseInt(field, 10, 64)
	if err != nil {
		fail("bad number %q", field)
	}
	return n
}

func main() {
	var verifiers note.Verifiers
	var stored memoryHashes
	leaves := int64(0)
	// The tree Go builds, grown to `size` leaves.
	grow := func(size int64) {
		for ; leaves < size; leaves++ {
			more, err := tlog.StoredHashes(leaves, []byte(fmt.Sprintf("wpis %d\n", leaves)), stored)
			if err != nil {
				fail("StoredHashes: %v", err)
			}
			stored = append(stored, more...)
		}
	}
	root := func(size int64) tlog.Hash {
		grow(size)
		h, err := tlog.TreeHash(size, stored)
		if err != nil {
			fail("TreeHash: %v", err)
		}
		return h
	}
	checked := 0
	scanner := bufio.NewScanner(os.Stdin)
	scanner.Buffer(make([]byte, 1<<20), 1<<20)
	for scanner.Scan() {
		fields := strings.Fields(scanner.Text())
		switch fields[0] {
		case "vkey":
			v, err := note.NewVerifier(fields[1])
			if err != nil {
				fail("NewVerifier(%s): %v", fields[1], err)
			}
			verifiers = note.VerifierList(v)
			continue
		case "checkpoint":
			msg, err := base64.StdEncoding.DecodeString(fields[2])
			if err != nil {
				fail("checkpoint not base64")
			}
			n, err := note.Open(msg, verifiers)
			if err != nil {
				fail("note.Open of checkpoint %s: %v", fields[1], err)
			}
			lines := strings.Split(n.Text, "\n")
			if len(lines) != 4 || lines[3] != "" || lines[1] != fields[1] {
				fail("checkpoint %s text %q", fields[1], n.Text)
			}
			if want := root(number(fields[1])).String(); lines[2] != want {
				fail("checkpoint %s root %s, Go's tree has %s", fields[1], lines[2], want)
			}
		case "inclusion":
			index, size := number(fields[1]), number(fields[2])
			leaf := tlog.RecordHash([]byte(fmt.Sprintf("wpis %d\n", index)))
			if err := tlog.CheckRecord(hashes(fields[3]), size, root(size), index, leaf); err != nil {
				fail("inclusion of %d in %d: %v", index, size, err)
			}
		case "consistency":
			old, size := number(fields[1]), number(fields[2])
			if err := tlog.CheckTree(hashes(fields[3]), size, root(size), old, root(old)); err != nil {
				fail("consistency of %d with %d: %v", old, size, err)
			}
		default:
			continue
		}
		checked++
	}
	fmt.Printf("checked %d\n", checked)
}
