// Reads YAML files with gopkg.in/yaml.v3, the library the core reads config.yaml with, and
// prints one JSON line per file: {"value": V, "tags": [[path, tag], ...]} or {"error": text}.
//
// V is what the core's library makes of the document when it decodes into interface{}:
// ["null"], ["bool", b], ["int", "123"], ["float", "1.5"], ["str", s], ["time", rfc3339],
// ["seq", [V...]], ["map", [[K, V]...]] (pairs sorted, so key order does not count).
// "tags" lists the nodes with an explicit tag that typing alone does not show (!!binary,
// local tags such as !foo), by their path of keys and indexes.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"sort"
	"strconv"
	"time"

	"gopkg.in/yaml.v3"
)

func typed(v interface{}) interface{} {
	switch x := v.(type) {
	case nil:
		return []interface{}{"null"}
	case bool:
		return []interface{}{"bool", x}
	case int:
		return []interface{}{"int", strconv.FormatInt(int64(x), 10)}
	case int64:
		return []interface{}{"int", strconv.FormatInt(x, 10)}
	case uint64:
		return []interface{}{"int", strconv.FormatUint(x, 10)}
	case float64:
		switch {
		case math.IsNaN(x):
			return []interface{}{"float", "NaN"}
		case math.IsInf(x, 1):
			return []interface{}{"float", "+Inf"}
		case math.IsInf(x, -1):
			return []interface{}{"float", "-Inf"}
		}
		return []interface{}{"float", strconv.FormatFloat(x, 'g', -1, 64)}
	case string:
		return []interface{}{"str", x}
	case time.Time:
		return []interface{}{"time", x.Format(time.RFC3339Nano)}
	case []interface{}:
		items := make([]interface{}, 0, len(x))
		for _, item := range x {
			items = append(items, typed(item))
		}
		return []interface{}{"seq", items}
	case map[string]interface{}:
		pairs := make([][2]interface{}, 0, len(x))
		for k, item := range x {
			pairs = append(pairs, [2]interface{}{typed(k), typed(item)})
		}
		return []interface{}{"map", sorted(pairs)}
	case map[interface{}]interface{}:
		pairs := make([][2]interface{}, 0, len(x))
		for k, item := range x {
			pairs = append(pairs, [2]interface{}{typed(k), typed(item)})
		}
		return []interface{}{"map", sorted(pairs)}
	}
	return []interface{}{"other", fmt.Sprintf("%T %v", v, v)}
}

func encode(v interface{}) string {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		panic(err)
	}
	return string(bytes.TrimRight(buf.Bytes(), "\n"))
}

func sorted(pairs [][2]interface{}) [][2]interface{} {
	sort.Slice(pairs, func(i, j int) bool { return encode(pairs[i][0]) < encode(pairs[j][0]) })
	return pairs
}

// Tags whose meaning the typed value already shows.
var shownByValue = map[string]bool{
	"!!str": true, "!!int": true, "!!float": true, "!!bool": true, "!!null": true,
	"!!seq": true, "!!map": true, "!!timestamp": true, "!!merge": true,
}

func collectTags(n *yaml.Node, path []interface{}, out *[]interface{}) {
	if n.Kind == yaml.AliasNode && n.Alias != nil {
		collectTags(n.Alias, path, out)
		return
	}
	if n.Style&yaml.TaggedStyle != 0 && !shownByValue[n.ShortTag()] {
		p := append([]interface{}{}, path...)
		*out = append(*out, []interface{}{p, n.ShortTag()})
	}
	switch n.Kind {
	case yaml.DocumentNode:
		for _, c := range n.Content {
			collectTags(c, path, out)
		}
	case yaml.SequenceNode:
		for i, c := range n.Content {
			collectTags(c, append(path, i), out)
		}
	case yaml.MappingNode:
		for i := 0; i+1 < len(n.Content); i += 2 {
			key := n.Content[i]
			collectTags(key, append(path, "?"+key.Value), out)
			collectTags(n.Content[i+1], append(path, key.Value), out)
		}
	}
}

func read(file string) map[string]interface{} {
	data, err := os.ReadFile(file)
	if err != nil {
		return map[string]interface{}{"error": err.Error()}
	}
	var node yaml.Node
	if err := yaml.Unmarshal(data, &node); err != nil {
		return map[string]interface{}{"error": err.Error()}
	}
	var v interface{}
	if err := node.Decode(&v); err != nil {
		return map[string]interface{}{"error": err.Error()}
	}
	tags := []interface{}{}
	collectTags(&node, []interface{}{}, &tags)
	return map[string]interface{}{"value": typed(v), "tags": tags}
}

func main() {
	for _, file := range os.Args[1:] {
		fmt.Println(encode(read(file)))
	}
}
