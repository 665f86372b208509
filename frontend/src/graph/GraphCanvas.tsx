// The subgraph drawn by cytoscape: knowledge nodes coloured by kind, person and repository
// anchors as squares, edges labelled by type. A tap selects a node. The container carries
// the drawn node ids and the last measured frame rate for tests.
import cytoscape from "cytoscape";
import { useEffect, useRef } from "preact/hooks";
import type { Subgraph } from "../ipc/client";

const COLOURS: Record<string, string> = {
  Decision: "#7aa2f7",
  Attempt: "#e0af68",
  Note: "#9ece6a",
  Interface: "#bb9af7",
  File: "#7dcfff",
  Person: "#f7768e",
  Repo: "#ff9e64",
};

export function GraphCanvas(props: {
  graph: Subgraph;
  selected: string | null;
  onSelect: (id: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const cy = useRef<cytoscape.Core | null>(null);
  const onSelect = useRef(props.onSelect);
  onSelect.current = props.onSelect;

  useEffect(() => {
    if (!box.current) return;
    const ids = new Set(props.graph.nodes.map((n) => n.id));
    const core = cytoscape({
      container: box.current,
      elements: [
        ...props.graph.nodes.map((n) => ({
          data: {
            id: n.id,
            label: n.label.length > 40 ? n.label.slice(0, 39) + "…" : n.label,
            kind: n.kind,
          },
        })),
        ...props.graph.edges
          .filter((e) => ids.has(e.from) && ids.has(e.to))
          .map((e, i) => ({
            data: { id: `e${i}`, source: e.from, target: e.to, type: e.edge_type },
          })),
      ],
      style: [
        {
          selector: "node",
          style: {
            label: "data(label)",
            color: "#e6e6e6",
            "font-size": 9,
            "text-valign": "bottom",
            "text-margin-y": 3,
            width: 14,
            height: 14,
            "background-color": (n: cytoscape.NodeSingular) => COLOURS[n.data("kind")] ?? "#9a9aa2",
          },
        },
        {
          selector: "node[kind = 'Person'], node[kind = 'Repo']",
          style: { shape: "round-rectangle" },
        },
        { selector: "node:selected", style: { "border-width": 2, "border-color": "#ffffff" } },
        {
          selector: "edge",
          style: {
            width: 1,
            "line-color": "#3b3b42",
            "target-arrow-color": "#3b3b42",
            "target-arrow-shape": "triangle",
            "curve-style": "bezier",
            label: "data(type)",
            "font-size": 7,
            color: "#6b6b73",
          },
        },
      ],
      layout: { name: props.graph.nodes.length > 150 ? "grid" : "cose", animate: false },
      wheelSensitivity: 0.3,
    });
    core.on("tap", "node", (e) => onSelect.current(e.target.id()));
    cy.current = core;
    box.current.setAttribute("data-node-ids", props.graph.nodes.map((n) => n.id).join(" "));
    return () => {
      core.destroy();
      cy.current = null;
    };
  }, [props.graph]);

  useEffect(() => {
    const core = cy.current;
    if (!core) return;
    core.$(":selected").unselect();
    if (props.selected) core.getElementById(props.selected).select();
  }, [props.selected, props.graph]);

  return (
    <div
      ref={box}
      class="graph-canvas"
      data-testid="graph-canvas"
      data-node-count={props.graph.nodes.length}
      data-edge-count={props.graph.edges.length}
    />
  );
}
