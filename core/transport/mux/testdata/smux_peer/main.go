// A test peer built from Debian's smux source: the reference smux session behind the session
// request the multiplex service reads, every stream echoed after its request and status byte.
// With -plain there is no session or stream request: streams simply echo.
//
// Built offline by the test: GO111MODULE=off GOPATH=/usr/share/gocode go build.
package main

import (
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"

	"github.com/xtaci/smux"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	version := flag.Int("version", 1, "smux protocol version")
	plain := flag.Bool("plain", false, "plain echo streams, no requests")
	flag.Parse()
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go serve(c, *version, *plain)
	}
}

func serve(c net.Conn, version int, plain bool) {
	defer c.Close()
	if !plain {
		if err := readSessionRequest(c); err != nil {
			fmt.Fprintln(os.Stderr, "session request:", err)
			return
		}
	}
	cfg := smux.DefaultConfig()
	cfg.Version = version
	cfg.KeepAliveDisabled = true
	sess, err := smux.Server(c, cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "smux:", err)
		return
	}
	defer sess.Close()
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go stream(st, plain)
	}
}

// version, protocol (0: smux) and from version 1 the padding flag; this peer takes no padding.
func readSessionRequest(r io.Reader) error {
	var head [2]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return err
	}
	if head[0] > 1 {
		return fmt.Errorf("version %d", head[0])
	}
	if head[1] != 0 {
		return fmt.Errorf("protocol %d is not smux", head[1])
	}
	if head[0] == 1 {
		var padding [1]byte
		if _, err := io.ReadFull(r, padding[:]); err != nil {
			return err
		}
		if padding[0] != 0 {
			return errors.New("padded sessions are not served here")
		}
	}
	return nil
}

// The SOCKS form of an address, as read: type, address, port.
func readSocksAddr(r io.Reader) ([]byte, error) {
	var t [1]byte
	if _, err := io.ReadFull(r, t[:]); err != nil {
		return nil, err
	}
	var n int
	switch t[0] {
	case 1:
		n = 4
	case 4:
		n = 16
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return nil, err
		}
		rest := make([]byte, int(l[0])+2)
		if _, err := io.ReadFull(r, rest); err != nil {
			return nil, err
		}
		return append([]byte{3, l[0]}, rest...), nil
	default:
		return nil, fmt.Errorf("address type %d", t[0])
	}
	rest := make([]byte, n+2)
	if _, err := io.ReadFull(r, rest); err != nil {
		return nil, err
	}
	return append([]byte{t[0]}, rest...), nil
}

func stream(st *smux.Stream, plain bool) {
	defer st.Close()
	if plain {
		io.Copy(st, st)
		return
	}
	var flags [2]byte
	if _, err := io.ReadFull(st, flags[:]); err != nil {
		return
	}
	if _, err := readSocksAddr(st); err != nil {
		return
	}
	if _, err := st.Write([]byte{0}); err != nil {
		return
	}
	if flags[1]&1 == 0 {
		io.Copy(st, st)
		return
	}
	// Datagrams with their addresses: each goes back as it came.
	for {
		addr, err := readSocksAddr(st)
		if err != nil {
			return
		}
		var l [2]byte
		if _, err := io.ReadFull(st, l[:]); err != nil {
			return
		}
		body := make([]byte, int(l[0])<<8|int(l[1]))
		if _, err := io.ReadFull(st, body); err != nil {
			return
		}
		out := append(append(addr, l[:]...), body...)
		if _, err := st.Write(out); err != nil {
			return
		}
	}
}
