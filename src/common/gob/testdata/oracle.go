// The independent reader and writer of the link stream for the tests: Go's own encoding/gob.
//
//	oracle decode-samples  < stream   one line per query sample read
//	oracle decode-kinds    < stream   one line per every-kind record read
//	oracle encode-records  > stream   link records, some with fields of every kind the agent lacks
//	oracle encode-kinds    > stream   one every-kind record
package main

import (
	"encoding/gob"
	"fmt"
	"io"
	"math"
	"os"
	"sort"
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

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

type Inner struct {
	A int
	B string
}

type Kinds struct {
	B      bool
	I      int64
	U      uint64
	F      float64
	C      complex128
	By     []byte
	S      string
	Any    interface{}
	Arr    [3]int
	Sl     []string
	M      map[string]int
	St     Inner
	P      *Inner
	SlSt   []Inner
	Nested [][]uint
}

type Node struct {
	V    int
	Next *Node
}

// A record the agent knows only three fields of.
type Extra struct {
	XBool     bool
	XInt      int
	XUint     uint
	XFloat    float64
	XComplex  complex128
	XBytes    []byte
	Type      uint8
	XString   string
	XAny      interface{}
	XAnyBasic interface{}
	XArray    [2]string
	XSlice    []Inner
	Name      string
	XMap      map[string][]int
	XStruct   Inner
	XPtr      *Inner
	XTime     time.Time
	XList     *Node
	XNested   [][]map[string]Inner
	Value     string
}

func bytesText(b []byte) string {
	if b == nil {
		return "nil"
	}
	return fmt.Sprintf("%q", b)
}

func sampleLine(s *QuerySample) string {
	var rules []string
	for _, r := range s.FailedRules {
		rules = append(rules, fmt.Sprintf("%q/%q", r.Id, r.Message))
	}
	ee := "nil"
	if s.ExplainError != nil {
		ee = fmt.Sprintf("%d/%q/%q", s.ExplainError.Code, s.ExplainError.CodeStr, s.ExplainError.Message)
	}
	var keys []string
	for k := range s.Internal {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	var internal []string
	for _, k := range keys {
		internal = append(internal, fmt.Sprintf("%q:%q", k, s.Internal[k]))
	}
	internalText := "nil"
	if s.Internal != nil {
		internalText = "{" + strings.Join(internal, ",") + "}"
	}
	return fmt.Sprintf("Query=%d Database=%q User=%q Origin=%q ApplicationName=%q Host=%d Ts=%d "+
		"Latency=%016x Text=%s Truncated=%t SampleError=%q SampleWarnings=%d Plan=%#v "+
		"FailedRules=[%s] ExplainError=%s ConnectionId=%q Internal=%s TextEmptyReason=%q",
		s.Query, s.Database, s.User, s.Origin, s.ApplicationName, s.Host, s.Ts,
		math.Float64bits(s.Latency), bytesText(s.Text), s.Truncated, s.SampleError,
		s.SampleWarnings, s.Plan, strings.Join(rules, " "), ee, s.ConnectionId, internalText,
		s.TextEmptyReason)
}

func kindsLine(k *Kinds) string {
	p := "nil"
	if k.P != nil {
		p = fmt.Sprintf("%+v", *k.P)
	}
	var keys []string
	for key := range k.M {
		keys = append(keys, key)
	}
	sort.Strings(keys)
	var m []string
	for _, key := range keys {
		m = append(m, fmt.Sprintf("%q:%d", key, k.M[key]))
	}
	return fmt.Sprintf("B=%t I=%d U=%d F=%016x C=%v By=%s S=%q Any=%#v Arr=%v Sl=%q M={%s} St=%+v "+
		"P=%s SlSt=%+v Nested=%v",
		k.B, k.I, k.U, math.Float64bits(k.F), k.C, bytesText(k.By), k.S, k.Any, k.Arr, k.Sl,
		strings.Join(m, ","), k.St, p, k.SlSt, k.Nested)
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "oracle:", err)
	os.Exit(1)
}

func main() {
	gob.Register(Inner{})
	if len(os.Args) != 2 {
		fail(fmt.Errorf("usage: oracle decode-samples|decode-kinds|encode-records|encode-kinds"))
	}
	switch os.Args[1] {
	case "decode-samples", "decode-kinds":
		dec := gob.NewDecoder(os.Stdin)
		for {
			var line string
			if os.Args[1] == "decode-samples" {
				var s QuerySample
				if err := dec.Decode(&s); err == io.EOF {
					return
				} else if err != nil {
					fail(err)
				}
				line = sampleLine(&s)
			} else {
				var k Kinds
				if err := dec.Decode(&k); err == io.EOF {
					return
				} else if err != nil {
					fail(err)
				}
				line = kindsLine(&k)
			}
			fmt.Println(line)
		}
	case "encode-records":
		enc := gob.NewEncoder(os.Stdout)
		list := &Node{1, &Node{2, &Node{3, nil}}}
		records := []interface{}{
			&MetricAgentData{Type: 1, Name: "max_connections", Value: "10000"},
			&Extra{
				XBool: true, XInt: -7, XUint: 1 << 40, XFloat: 2.5, XComplex: complex(1, -2),
				XBytes: []byte{0, 1, 2}, Type: 2, XString: "skip me",
				XAny: Inner{A: 9, B: "in any"}, XAnyBasic: "plain",
				XArray: [2]string{"a", "b"}, XSlice: []Inner{{1, "x"}, {2, "y"}},
				Name: "maxmemory", XMap: map[string][]int{"k": {1, 2, 3}},
				XStruct: Inner{A: 5}, XPtr: &Inner{B: "p"},
				XTime: time.Date(2024, 5, 6, 7, 8, 9, 10, time.UTC), XList: list,
				XNested: [][]map[string]Inner{{{"m": {A: 1}}}},
				Value: "1073741824",
			},
			&MetricAgentData{Type: 0, Name: "ignored", Value: "x"},
			&MetricAgentData{Type: 3, Name: "role", Value: "master"},
		}
		for _, r := range records {
			if err := enc.Encode(r); err != nil {
				fail(err)
			}
		}
	case "encode-kinds":
		enc := gob.NewEncoder(os.Stdout)
		k := &Kinds{
			B: true, I: -129, U: 256, F: 17.0, C: complex(0.5, -1.5), By: []byte("by\x00tes"),
			S: "text", Any: Inner{A: -1, B: "any"}, Arr: [3]int{1, 0, -1},
			Sl: []string{"", "x"}, M: map[string]int{"one": 1},
			St: Inner{A: 3}, P: &Inner{B: "ptr"}, SlSt: []Inner{{}, {A: 4, B: "four"}},
			Nested: [][]uint{{1}, {}, {2, 3}},
		}
		if err := enc.Encode(k); err != nil {
			fail(err)
		}
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
