// Writes golden.txt: the JSON that Go's encoding/json gives for records declared with the
// service's member names and omission rules, filled as tests/service/records_test.cpp fills them.
//   GOCACHE=/tmp/gocache HOME=/tmp GOPROXY=off go run golden.go > golden.txt
package main

import (
	"encoding/json"
	"fmt"
)

type Event struct {
	Start    uint32  `json:"start"`
	UUID     string  `json:"uuid"`
	Host     uint64  `json:"host"`
	Type     string  `json:"type"`
	Category string  `json:"category,omitempty"`
	Group    string  `json:"group"`
	Metric   string  `json:"metric"`
	Duration float64 `json:"duration"`
	Level    string  `json:"level"`
	Score    float64 `json:"score"`
	Digest   uint64  `json:"digest,string"`
	Message  string  `json:"message"`
	Meta     string  `json:"meta"`
	Action   string  `json:"action,omitempty"`
	Alert    uint32  `json:"alert,omitempty"`
	Internal bool    `json:"internal,omitempty"`
	Resolved bool    `json:"resolved,omitempty"`
}

type RuleResult struct {
	Id      string `json:"id"`
	Message string `json:"message,omitempty"`
}

type ExplainError struct {
	Code    int64  `json:"code"`
	CodeStr string `json:"codeStr"`
	Message string `json:"message"`
}

type QuerySample struct {
	Query           uint64            `json:"query,string"`
	Database        string            `json:"db"`
	User            string            `json:"user"`
	Origin          string            `json:"origin"`
	ApplicationName string            `json:"applicationName"`
	Host            uint64            `json:"host"`
	Ts              uint32            `json:"ts"`
	Latency         float64           `json:"latency"`
	Text            []byte            `json:"text"`
	Truncated       bool              `json:"truncated"`
	SampleError     string            `json:"sampleerror,omitempty"`
	SampleWarnings  uint32            `json:"samplewarnings,omitempty"`
	Plan            interface{}       `json:"plan,omitempty"`
	FailedRules     []*RuleResult
	ExplainError    *ExplainError     `json:"explainError,omitempty"`
	ConnectionId    string            `json:"connectionId,omitempty"`
	Internal        map[string][]byte `json:"-"`
	TextEmptyReason string            `json:"textEmptyReason,omitempty"`
}

type Query struct {
	Id      uint64              `json:"id,string"`
	Created uint32              `json:"created"`
	Type    string              `json:"type"`
	Digest  string              `json:"digest"`
	Tags    map[string][]string `json:"tags"`
}

type Host struct {
	ID           uint64            `json:"id"`
	UUID         string            `json:"uuid"`
	Created      uint32            `json:"created"`
	Updated      uint32            `json:"updated"`
	Deleted      uint32            `json:"deleted"`
	LastSeen     uint32            `json:"lastSeen"`
	Parent       uint64            `json:"parent"`
	Cluster      uint64            `json:"cluster"`
	Name         string            `json:"name"`
	DisplayName  *string           `json:"displayName,omitempty"`
	Bindings     []string          `json:"bindings"`
	Type         string            `json:"type"`
	Description  string            `json:"description"`
	Status       int64             `json:"status"`
	Tags         []interface{}     `json:"tags"`
	Os           string            `json:"os"`
	Arch         string            `json:"arch"`
	Options      map[string]string `json:"options,omitempty"`
	Credentials  map[string]string `json:"credentials,omitempty"`
	Discovered   uint32            `json:"discovered"`
	Hidden       bool              `json:"hidden"`
	IsNameUnique bool              `json:"isNameUnique"`
}

type ConfigElem struct {
	Value     *string `json:"value"`
	Source    string  `json:"source,omitempty"`
	Sensitive bool    `json:"sensitive,omitempty"`
}

type ConfigData struct {
	Elems map[string]*ConfigElem
}

type Assert struct {
	ID             uint64          `json:"id"`
	Host           uint64          `json:"host"`
	AssertType     uint32          `json:"assertType"`
	CheckTs        uint32          `json:"checkTs"`
	LastSeen       uint32          `json:"lastSeen"`
	Passed         bool            `json:"passed"`
	Suppressed     uint8           `json:"suppressed"`
	UserSuppressed uint32          `json:"userSuppressed"`
	Condition      string          `json:"condition"`
	Message        string          `json:"message"`
	Severity       string          `json:"severity"`
	ObjectsID      uint64          `json:"objectsID,omitempty"`
	Objects        json.RawMessage `json:"objects,omitempty"`
}

type AgentTaskStatus struct {
	Name   string `json:"name"`
	Status string `json:"status"`
	Event  string `json:"event"`
	Ts     uint32 `json:"ts"`
}

type AgentStatus struct {
	Pid     int64              `json:"pid"`
	Version string             `json:"version"`
	Started uint32             `json:"started"`
	Sha     string             `json:"sha"`
	Ts      uint32             `json:"ts"`
	Tasks   []*AgentTaskStatus `json:"tasks"`
}

type Tag struct {
	Key   string `json:"key"`
	Value string `json:"value"`
}

type TagsPayload struct {
	Additions []Tag    `json:"additions"`
	Removals  []string `json:"removals"`
}

type DeadlockSample struct {
	Query uint64 `json:"query"`
	Text  []byte `json:"text"`
}

type Deadlock struct {
	Id              uint64           `json:"id"`
	Host            uint64           `json:"host"`
	Ts              uint32           `json:"ts"`
	HostType        string           `json:"hostType"`
	DatabaseName    string           `json:"databaseName,omitempty"`
	DatabaseVersion string           `json:"databaseVersion,omitempty"`
	Details         []byte           `json:"details"`
	Queries         []uint64         `json:"queries,omitempty"`
	Samples         []DeadlockSample `json:"samples,omitempty"`
}

type MetricPoint struct {
	X uint32
	Y float64
}

type MetricSeries struct {
	Name    string        `json:"name"`
	StartTs uint32        `json:"startts"`
	Points  []MetricPoint `json:"points"`
}

type HostMetrics struct {
	Host    uint64          `json:"host"`
	Metrics []*MetricSeries `json:"metrics"`
}

func out(name string, v interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		panic(err)
	}
	fmt.Printf("%s %s\n", name, b)
}

func main() {
	out("event-minimal", Event{Start: 1700000000, UUID: "0123456789abcdef0123456789abcdef", Host: 42, Type: "Fault",
		Group: "system", Metric: "m", Duration: 1.5, Level: "warning", Score: 0.25, Digest: 255, Message: "<b>&", Meta: ""})
	out("event-full", Event{Start: 1, UUID: "u", Host: 18446744073709551615, Type: "t", Category: "c", Group: "g",
		Metric: "m", Duration: 1e21, Level: "l", Score: 1e-7, Digest: 18446744073709551615, Message: "msg", Meta: "{}",
		Action: "a", Alert: 3, Internal: true, Resolved: true})
	out("sample-minimal", QuerySample{Query: 7, Database: "db", Text: []byte("abc")})
	out("sample-full", QuerySample{Query: 0x900150983cd24fb0, Database: "d", User: "u", Origin: "10.0.0.1", ApplicationName: "app",
		Host: 9, Ts: 100, Latency: 0.000123, Text: []byte{}, Truncated: true, SampleError: "e", SampleWarnings: 2,
		Plan: map[string]interface{}{"b": 1.0, "a": []interface{}{"x", true}}, FailedRules: []*RuleResult{{Id: "r1"}, {Id: "r2", Message: "m"}},
		ExplainError: &ExplainError{Code: 2, CodeStr: "BadValue", Message: "bad"}, ConnectionId: "c1", TextEmptyReason: "why"})
	out("query", Query{Id: 18446744073709551615, Created: 5, Type: "find", Digest: "find x", Tags: map[string][]string{"b": {"2"}, "a": {}}})
	out("query-nil-tags", Query{Id: 1})
	name := ""
	out("host", Host{ID: 1, UUID: "u", Name: "n", DisplayName: &name, Bindings: []string{}, Tags: []interface{}{"t", 1.0},
		Options: map[string]string{"z": "1", "a": "2"}, Hidden: true})
	out("host-empty", Host{})
	v := "secret"
	out("config", ConfigData{Elems: map[string]*ConfigElem{"b-opt": {}, "a-opt": {Value: &v, Source: "api", Sensitive: true}}})
	out("config-nil", ConfigData{})
	out("assert", Assert{ID: 1, Host: 2, AssertType: 3, Passed: true, Suppressed: 255, Condition: "agent.db.connection",
		ObjectsID: 9, Objects: json.RawMessage(` {"k" : "<v>", "n": [1, 2.50]} `)})
	out("assert-minimal", Assert{Condition: "c"})
	out("status", AgentStatus{Pid: 123, Version: "1.8.438", Started: 10, Sha: "abc", Ts: 11,
		Tasks: []*AgentTaskStatus{{Name: "n", Status: "ok", Event: "", Ts: 12}}})
	out("status-nil", AgentStatus{})
	out("tags", TagsPayload{Additions: []Tag{{Key: "k", Value: "v"}}, Removals: []string{}})
	out("tags-nil", TagsPayload{})
	out("deadlock", Deadlock{Id: 1, Host: 2, Ts: 3, HostType: "docdb", Details: []byte("xy"), Queries: []uint64{5, 6},
		Samples: []DeadlockSample{{Query: 5, Text: []byte("q")}}})
	out("deadlock-minimal", Deadlock{HostType: "docdb"})
	out("metrics", HostMetrics{Host: 1, Metrics: []*MetricSeries{{Name: "a.b", StartTs: 60, Points: []MetricPoint{{X: 60, Y: 2}, {X: 61, Y: 0.5}}}}})
}
