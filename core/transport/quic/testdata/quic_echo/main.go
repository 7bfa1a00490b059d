// A quic-go echo peer for the QUIC layer tests: echoes every stream (its end too) and every
// datagram. Arguments: listen address, certificate file, key file.
package main

import (
	"context"
	"crypto/tls"
	"fmt"
	"io"
	"os"

	"github.com/lucas-clemente/quic-go"
)

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[2], os.Args[3])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	l, err := quic.ListenAddr(os.Args[1], &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"quic-echo"}},
		&quic.Config{EnableDatagrams: true})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(l.Addr().String())
	for {
		c, err := l.Accept(context.Background())
		if err != nil {
			return
		}
		go func() {
			go func() {
				for {
					m, err := c.ReceiveMessage()
					if err != nil {
						return
					}
					c.SendMessage(m)
				}
			}()
			for {
				s, err := c.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go func() {
					io.Copy(s, s)
					s.Close()
				}()
			}
		}()
	}
}
