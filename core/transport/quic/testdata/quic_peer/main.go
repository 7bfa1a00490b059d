// A quic-go peer for the QUIC protocol tests, speaking one role per run and writing what it saw,
// one line per event, to the report file (so a test can tell what went over the wire):
//
//	params max_datagram_frame_size=N   the transport parameter the other end announced
//	retry                              a Retry was sent (the client had no valid token)
//	handshake used0rtt=B               a server connection's handshake completed
//	closed code=N                      the other end closed the connection with application code N
//	query                              (doq) a query was read
//	auth ok | auth bad                 (tuic) an Authenticate was checked
//	connect ADDR                       (tuic) a Connect was served (its stream is echoed)
//
// Roles: "server" (echoes streams), "doq" (answers each query with itself, flagged as a
// response; a query holding the label "slow" is never answered), "tuic" (a TUIC v5 server:
// Connect streams are echoed once the client has authenticated; the target "close.invalid"
// closes the connection with application code 0x103), "client" (dials -connect, reports the
// server's parameters and closes).
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

var (
	report   *os.File
	reportMu sync.Mutex
)

func say(format string, args ...interface{}) {
	reportMu.Lock()
	defer reportMu.Unlock()
	fmt.Fprintf(report, format+"\n", args...)
	report.Sync()
}

type connTracer struct{ logging.NullConnectionTracer }

func (connTracer) ReceivedTransportParameters(p *logging.TransportParameters) {
	say("params max_datagram_frame_size=%d", p.MaxDatagramFrameSize)
}

type tracer struct{ logging.NullTracer }

func (tracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return connTracer{}
}

func (tracer) SentPacket(_ net.Addr, hdr *logging.Header, _ logging.ByteCount, _ []logging.Frame) {
	if logging.PacketTypeFromHeader(hdr) == logging.PacketTypeRetry {
		say("retry")
	}
}

func reportClose(err error) {
	var app *quic.ApplicationError
	if errors.As(err, &app) && app.Remote {
		say("closed code=%d", app.ErrorCode)
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func main() {
	role := flag.String("role", "server", "server, doq, tuic or client")
	listen := flag.String("listen", "127.0.0.1:0", "listen address")
	connect := flag.String("connect", "", "client: the server to dial")
	certFile := flag.String("cert", "", "certificate file")
	keyFile := flag.String("key", "", "key file")
	alpn := flag.String("alpn", "quic-echo", "ALPN")
	reportFile := flag.String("report", "", "report file")
	early := flag.Bool("0rtt", false, "take 0-RTT data (tickets allow early data)")
	validate := flag.Bool("retry", false, "send a Retry to every client without a valid token")
	uuidHex := flag.String("uuid", "", "tuic: the user's UUID in hex (32 digits)")
	password := flag.String("password", "", "tuic: the user's password")
	authTimeout := flag.Duration("auth-timeout", 3*time.Second, "tuic: time to authenticate")
	flag.Parse()
	var err error
	if report, err = os.OpenFile(*reportFile, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600); err != nil {
		fail(err)
	}
	cfg := &quic.Config{EnableDatagrams: true, Tracer: tracer{}}
	if *validate {
		cfg.RequireAddressValidation = func(net.Addr) bool { return true }
	}
	if *role == "client" {
		tc := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{*alpn}}
		c, err := quic.DialAddr(*connect, tc, cfg)
		if err != nil {
			fail(err)
		}
		c.CloseWithError(0, "")
		return
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail(err)
	}
	tc := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{*alpn}}
	// Only an early listener issues tickets that allow early data.
	var accept func() (conn, error)
	if *early {
		l, err := quic.ListenAddrEarly(*listen, tc, cfg)
		if err != nil {
			fail(err)
		}
		accept = func() (conn, error) { return l.Accept(context.Background()) }
	} else {
		l, err := quic.ListenAddr(*listen, tc, cfg)
		if err != nil {
			fail(err)
		}
		accept = func() (conn, error) {
			c, err := l.Accept(context.Background())
			return completed{c}, err
		}
	}
	for {
		c, err := accept()
		if err != nil {
			return
		}
		go func() {
			go func() {
				<-c.HandshakeComplete().Done()
				say("handshake used0rtt=%v", c.ConnectionState().TLS.Used0RTT)
			}()
			switch *role {
			case "doq":
				serveDoQ(c)
			case "tuic":
				uuid, _ := hex.DecodeString(*uuidHex)
				serveTuic(c, uuid, *password, *authTimeout)
			default:
				serveEcho(c)
			}
		}()
	}
}

// A connection accepted before or after its handshake.
type conn interface {
	quic.Connection
	HandshakeComplete() context.Context
}

// A connection an ordinary listener handed out: its handshake is over.
type completed struct{ quic.Connection }

func (completed) HandshakeComplete() context.Context {
	ctx, cancel := context.WithCancel(context.Background())
	cancel()
	return ctx
}

func serveEcho(c conn) {
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			reportClose(err)
			return
		}
		go func() {
			io.Copy(s, s)
			s.Close()
		}()
	}
}

func serveDoQ(c conn) {
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			reportClose(err)
			return
		}
		go func() {
			q, err := io.ReadAll(s)
			if err != nil || len(q) < 14 {
				return
			}
			say("query")
			if bytes.Contains(q, []byte("\x04slow")) {
				return
			}
			q[4] |= 0x80 // QR: the query comes back as its own answer
			s.Write(q)
			s.Close()
		}()
	}
}

// The TUIC v5 commands this peer reads: Authenticate on a unidirectional stream, Connect at the
// start of each bidirectional stream.
const (
	tuicVersion     = 5
	cmdAuthenticate = 0x00
	cmdConnect      = 0x01
	codeAuthFailed  = 0x101
	codeAuthTimeout = 0x102
	codeClosedByCmd = 0x103
)

func readAddress(r io.Reader) (string, error) {
	var t [1]byte
	if _, err := io.ReadFull(r, t[:]); err != nil {
		return "", err
	}
	var host string
	switch t[0] {
	case 0x00:
		var n [1]byte
		if _, err := io.ReadFull(r, n[:]); err != nil {
			return "", err
		}
		b := make([]byte, n[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	case 0x01, 0x02:
		b := make([]byte, 4+12*int(t[0]-1))
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	default:
		return "", fmt.Errorf("address type %d", t[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(p[:])))), nil
}

func serveTuic(c conn, uuid []byte, password string, authTimeout time.Duration) {
	authed := make(chan struct{})
	var once sync.Once
	go func() {
		select {
		case <-authed:
		case <-time.After(authTimeout):
			c.CloseWithError(codeAuthTimeout, "authentication timeout")
		}
	}()
	go func() {
		for {
			s, err := c.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			go func() {
				var cmd [2 + 16 + 32]byte
				if _, err := io.ReadFull(s, cmd[:]); err != nil || cmd[0] != tuicVersion || cmd[1] != cmdAuthenticate {
					return
				}
				// The exporter is only there once the handshake has completed.
				<-c.HandshakeComplete().Done()
				tls := c.ConnectionState().TLS
				want, err := tls.ExportKeyingMaterial(string(uuid), []byte(password), 32)
				if err != nil || !bytes.Equal(cmd[2:18], uuid) || !bytes.Equal(cmd[18:], want) {
					say("auth bad")
					c.CloseWithError(codeAuthFailed, "authentication failed")
					return
				}
				say("auth ok")
				once.Do(func() { close(authed) })
			}()
		}
	}()
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			reportClose(err)
			return
		}
		go func() {
			var head [2]byte
			if _, err := io.ReadFull(s, head[:]); err != nil || head[0] != tuicVersion || head[1] != cmdConnect {
				s.CancelRead(0)
				return
			}
			addr, err := readAddress(s)
			if err != nil {
				return
			}
			// Commands that came early wait for the authentication.
			select {
			case <-authed:
			case <-c.Context().Done():
				return
			}
			say("connect %s", addr)
			if host, _, _ := net.SplitHostPort(addr); host == "close.invalid" {
				c.CloseWithError(codeClosedByCmd, "closed on request")
				return
			}
			io.Copy(s, s)
			s.Close()
		}()
	}
}
