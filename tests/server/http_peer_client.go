// Go's net/http client against html.fcgi's HTTP listener, for
// tests/server/http-peers: each case of the table read from standard input
// (JSON: the base URL and, for each request, its method, target, body, and
// the status, headers and body it must get) asked in turn on one Client,
// then the page cases again from four goroutines at once; or, given seconds,
// all of them over and over from four goroutines for that long. Go's transport
// refuses an answer it cannot frame (a length that does not match, a body on
// HEAD) and says on standard error what it reads on an idle connection;
// httptrace says whether each request went on a kept connection.
// Prints one line of counts; exits 1 after saying what failed.
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/http/httptrace"
	"os"
	"sync"
	"time"
)

type request struct {
	Method  string            `json:"method"`
	Target  string            `json:"target"`
	Body    []byte            `json:"body"`
	Status  int               `json:"status"`
	Headers map[string]string `json:"headers"`
	Want    *[]byte           `json:"want"` // the body, when it is to be compared
}

type table struct {
	Base     string    `json:"base"`
	Requests []request `json:"requests"`
	Rounds   int       `json:"rounds"`
	// With Seconds, the cases are asked over and over from four goroutines
	// for that long instead: a steady load.
	Seconds float64 `json:"seconds"`
}

var (
	mutex    sync.Mutex
	failures int
)

func fail(format string, args ...interface{}) {
	mutex.Lock()
	defer mutex.Unlock()
	failures++
	if failures <= 20 {
		fmt.Printf("FAIL: "+format+"\n", args...)
	}
}

// ask sends r on client and checks its answer; it returns whether the
// request went on a connection that an earlier one had used.
func ask(client *http.Client, base string, r request) bool {
	reused := false
	trace := &httptrace.ClientTrace{GotConn: func(info httptrace.GotConnInfo) { reused = info.Reused }}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	var body io.Reader
	if r.Body != nil {
		body = bytes.NewReader(r.Body)
	}
	req, err := http.NewRequestWithContext(httptrace.WithClientTrace(ctx, trace), r.Method, base+r.Target, body)
	if err != nil {
		fail("%s %s: %v", r.Method, r.Target, err)
		return false
	}
	resp, err := client.Do(req)
	if err != nil {
		fail("%s %s: %v", r.Method, r.Target, err)
		return false
	}
	got, err := io.ReadAll(resp.Body)
	resp.Body.Close()
	if err != nil {
		fail("%s %s: reading the body: %v", r.Method, r.Target, err)
	}
	if resp.StatusCode != r.Status {
		fail("%s %s: status %d, not %d", r.Method, r.Target, resp.StatusCode, r.Status)
	}
	for name, value := range r.Headers {
		if resp.Header.Get(name) != value {
			fail("%s %s: %s: %q, not %q", r.Method, r.Target, name, resp.Header.Get(name), value)
		}
	}
	if r.Want != nil && !bytes.Equal(got, *r.Want) {
		fail("%s %s: a body of %d bytes, not the %d expected", r.Method, r.Target, len(got), len(*r.Want))
	}
	if r.Method == "HEAD" && len(got) != 0 {
		fail("HEAD %s: a body of %d bytes", r.Target, len(got))
	}
	return reused
}

func main() {
	var t table
	if err := json.NewDecoder(os.Stdin).Decode(&t); err != nil {
		fmt.Println("FAIL: the table:", err)
		os.Exit(1)
	}
	transport := &http.Transport{MaxIdleConnsPerHost: 8, IdleConnTimeout: 30 * time.Second}
	client := &http.Client{
		Transport: transport,
		// A 302 is one of the answers to check, not to follow.
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
	if t.Seconds > 0 {
		load(client, t)
		return
	}
	asked, fresh := 0, 0
	for round := 0; round < t.Rounds; round++ {
		for _, r := range t.Requests {
			asked++
			if !ask(client, t.Base, r) {
				fresh++
			}
		}
	}
	// The same from four goroutines: each takes an idle connection, or opens one.
	var wait sync.WaitGroup
	var concurrent, concurrentFresh int
	for g := 0; g < 4; g++ {
		wait.Add(1)
		go func() {
			defer wait.Done()
			for round := 0; round < t.Rounds; round++ {
				for _, r := range t.Requests {
					reused := ask(client, t.Base, r)
					mutex.Lock()
					concurrent++
					if !reused {
						concurrentFresh++
					}
					mutex.Unlock()
				}
			}
		}()
	}
	wait.Wait()
	fmt.Printf("go: %d requests one at a time on %d connections, %d from 4 goroutines on %d more\n",
		asked, fresh, concurrent, concurrentFresh)
	if failures > 0 {
		os.Exit(1)
	}
}

// load asks the cases in turn from four goroutines until t.Seconds have passed.
func load(client *http.Client, t table) {
	end := time.Now().Add(time.Duration(t.Seconds * float64(time.Second)))
	var wait sync.WaitGroup
	var asked, fresh int
	for g := 0; g < 4; g++ {
		wait.Add(1)
		go func() {
			defer wait.Done()
			for n := 0; time.Now().Before(end); n++ {
				reused := ask(client, t.Base, t.Requests[n%len(t.Requests)])
				mutex.Lock()
				asked++
				if !reused {
					fresh++
				}
				mutex.Unlock()
			}
		}()
	}
	wait.Wait()
	fmt.Printf("go: %d requests from 4 goroutines, %d on fresh connections, %d failed\n", asked, fresh, failures)
	if failures > 0 {
		os.Exit(1)
	}
}
