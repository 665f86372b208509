import { render } from "preact";
import { App } from "./app/App";
import { PopoutView } from "./app/PopoutView";
import "./styles.css";

// A pop-out pane window loads the same page with the pane's identifier in the query.
const params = new URLSearchParams(window.location.search);
const pane = params.get("pane");
const root = document.getElementById("root")!;
render(pane ? <PopoutView paneId={pane} /> : <App />, root);
