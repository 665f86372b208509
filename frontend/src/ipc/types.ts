// The types of the desktop core's IPC answers and its event listeners, shared by the typed
// client (generated from desktop/commands.json into the build tree) and the views.
import { subscribe } from "./events";

export type ImagePair = [number[], string];
export type VoiceInputSource = "microphone" | "desktop";

// Voice dictation: a catalogue row, the dictation totals, and a download's progress event.
export interface VoiceModelOption {
  id: string;
  label: string;
  size_mb: number;
}
export interface VoiceStats {
  total_words: number;
  total_dictations: number;
  total_duration_secs: number;
}
export interface VoiceDownloadProgress {
  downloaded: number;
  total: number;
}

export interface WorkspaceInfo {
  id: string;
  name: string;
  repo_path: string;
  branch: string;
  created_at: number;
}

export type AgentStatus = "idle" | "working" | "awaiting_input" | "blocked" | "done" | "failed";

export interface PaneInfo {
  id: string;
  workspace_id: string;
  kind: string;
  status: AgentStatus;
  rows: number;
  cols: number;
}

// The agents a pane may run, in the order the core lists them, and the interface themes.
export const AGENTS = ["claude", "opencode", "codex", "pi", "grok"] as const;
export const THEMES = ["dark", "light", "graphite", "high-contrast"] as const;

export interface AgentStatusEvent {
  pane_id: string;
  status: AgentStatus;
}

export interface PtyExitEvent {
  pane_id: string;
  exit_code: number;
}

export interface PanePopoutClosed {
  action: "return";
  paneId: string;
  workspaceId: string;
}

/** Status changes of one pane. */
export const onAgentStatus = (paneId: string, fn: (e: AgentStatusEvent) => void) =>
  subscribe<AgentStatusEvent>(`agent://status/${paneId}`, fn);
/** The end of one pane's process, always after its last status change. */
export const onPtyExit = (paneId: string, fn: (e: PtyExitEvent) => void) =>
  subscribe<PtyExitEvent>(`pty://exit/${paneId}`, fn);
/** A pop-out pane window was closed while its pane still runs. */
export const onPanePopoutClosed = (fn: (e: PanePopoutClosed) => void) =>
  subscribe<PanePopoutClosed>("pane-popout-closed", fn);

// One prompt of the queue; `image_paths` is a JSON array of file names inside a string.
export interface QueueItemRow {
  id: string;
  text: string;
  image_paths: string;
  status: "queued" | "launched";
  workspace_id: string | null;
  agent_id: string | null;
  target_label: string | null;
  created_at: number;
  launched_at: number | null;
}

export interface QueueLaunchResult {
  row: QueueItemRow;
  typed: string;
}

export interface EgressPolicy {
  restrict: boolean;
  allow_file: string;
  defaults: string[];
}

export interface TerminalApp {
  id: string;
  name: string;
  path: string;
  icon: string | null;
}

export type AgentCliStatus = Record<"claude" | "grok" | "codex" | "opencode" | "pi", boolean>;

// The outcome of merging a worktree's branch: a refused or conflicting merge has `merged`
// false, the unmerged paths and git's line that explains it.
export interface MergeReport {
  committed: boolean;
  merged: boolean;
  conflicts: string[];
  message: string;
}

// A repository's worktree setup command: the stored one ("" when none), whether it has no
// entry at all, and the command its lockfile suggests ("" when none).
export interface SetupInfo {
  command: string;
  unset: boolean;
  suggestion: string;
}

// Whether secure panes can run: the container tool, its daemon and the pane image.
export interface ContainerStatus {
  available: boolean;
  daemon_running: boolean;
  image_ready: boolean;
}

export interface BranchInfo {
  name: string;
  worktree_path: string | null;
}

export interface BranchOptions {
  is_repo: boolean;
  current: string;
  default_ref: string;
  local: BranchInfo[];
  remote: string[];
}

export interface WorktreeStatus {
  path: string;
  branch: string;
  head: string;
  is_main: boolean;
  detached: boolean;
  locked: boolean;
  prunable: boolean;
  /** How many paths are changed in the worktree. */
  dirty: number;
  ahead: number;
  behind: number;
}

export interface GitFileChange {
  path: string;
  /** "?", "A", "C", "D", "R", "U" or "M". */
  status: string;
  staged: boolean;
}

export interface GitCommit {
  hash: string;
  short: string;
  parents: string[];
  /** Branch and tag names pointing at the commit. */
  refs: string[];
  is_head: boolean;
  subject: string;
  author: string;
  /** The committer date relative to now, in git's words. */
  date: string;
}

export interface GitOverview {
  is_repo: boolean;
  branch: string;
  upstream: string | null;
  ahead: number;
  behind: number;
  changes: GitFileChange[];
  /** The newest commits from HEAD, newest first (at most 120). */
  commits: GitCommit[];
}

export interface RepoMap {
  is_repo: boolean;
  worktrees: WorktreeStatus[];
  branches: BranchInfo[];
}

export interface GraphStatus {
  docker_cli: string | null;
  docker_ready: boolean;
  container_running: boolean;
  db_reachable: boolean;
  mcp_binary: string | null;
  kg_url: string;
  // The form a start runs: Docker compose, or a PostgreSQL cluster of the user's own.
  engine: "docker" | "postgres";
  engine_running: boolean;
  // What to install or start before the engine can run; null when nothing is missing.
  engine_advice: string | null;
}

// One agent session of the provenance report; times are epoch seconds, costs micro-dollars.
export interface AgentSession {
  id: string;
  pane_id: string;
  workspace_id: string;
  workspace_name: string;
  agent_name: string;
  agent_kind: string;
  person_id: string;
  person_name: string;
  repo_id: string;
  repo_name: string;
  cwd: string;
  branch: string;
  worktree: boolean;
  secure: boolean;
  transcript_ref: string;
  started_at: number;
  ended_at: number | null;
  updated_at: number;
  outcome: string;
  prompts: number;
  last_status: string;
  tokens_input: number;
  tokens_output: number;
  tokens_cache_read: number;
  tokens_cache_write: number;
  cost_usd_micros: number;
  status_history: { at: number; status: string }[];
}

export interface ProvenanceReportData {
  sessions: AgentSession[];
  totals: { sessions: number; prompts: number; tokens: number; cost_usd_micros: number };
  truncated: boolean;
}

export interface ExportSummary {
  path: string;
  sessions: number;
  bytes: number;
}

export interface McpConfig {
  mcp_path: string | null;
  kg_url: string;
}

export interface KgNode {
  id: string;
  kind: string;
  label: string;
  body: string | null;
  workspace_id: string | null;
  created_by_agent: string | null;
  created_at: string;
  updated_at: string;
  archived_at: string | null;
  outcome: string | null;
  shipped_in: string | null;
}

export interface KgNeighbor {
  node: KgNode;
  edge_type: string;
  direction: "out" | "in";
}

export interface GraphOverview {
  stats: {
    total: number;
    decisions: number;
    attempts: number;
    files: number;
    notes: number;
    contributors: number;
    latest: KgNode | null;
  };
}

export interface Subgraph {
  nodes: KgNode[];
  edges: { from: string; to: string; edge_type: string }[];
}

export interface RecallStats {
  ground_passes: number;
  passes_with_facts: number;
  silent_passes: number;
  facts_injected: number;
  facts_recalled: number;
  knowledge_total: number;
  passes_unrecorded: number;
}

export interface RecallReport {
  passes: {
    ts: string;
    workspace_id: string | null;
    agent_id: string | null;
    facts: {
      id: string;
      kind: string;
      label: string;
      body: string | null;
      archived: boolean;
      superseded: boolean;
    }[];
  }[];
  top: { id: string; kind: string; label: string; recalls: number }[];
  stats: RecallStats;
}

export interface InsightsSummary {
  since: string;
  recall: RecallStats;
  reads: number;
  writes: number;
  outcomes: number;
  cost_minor: number;
  currency: string;
  exponent: number;
}

export interface IdentityInfo {
  id: string;
  handle: string;
}

export interface GitHubStatus {
  connected: boolean;
  user: string | null;
  avatar_url: string | null;
}

export interface DeviceFlowStart {
  user_code: string;
  verification_uri: string;
  device_code: string;
  interval: number;
  expires_in: number;
}

export interface PullRequest {
  number: number;
  title: string;
  author: string;
  repo: string;
  state: string;
  body: string | null;
  updated_at: string;
  head_ref: string;
}

export interface CheckRun {
  name: string;
  status: string;
  conclusion: string | null;
  html_url: string | null;
}

export interface Review {
  author: string;
  state: string;
  body: string;
  submitted_at: string;
}

export interface PrDetails {
  checks: CheckRun[];
  reviews: Review[];
  head_ref: string;
  base_ref: string;
  state: string;
  merged: boolean;
  approved: boolean;
}

// A workspace's open pull request with its head commit's check runs.
export interface WorkspaceChecks {
  pr_number: number;
  pr_title: string;
  pr_url: string;
  pr_state: string;
  pr_author: string;
  base_ref: string;
  head_ref: string;
  commits: number;
  additions: number;
  deletions: number;
  checks: CheckRun[];
  owner_repo: string;
}

export interface PrWorktree {
  path: string;
  branch: string;
}

export interface PrWatchConfig {
  repos: string[];
  auto_review: boolean;
  merge_method: string;
  auto_update_branch: boolean;
}

export interface PrWatchPoll {
  prs: PullRequest[];
  fresh: string[];
}

export interface ReviewSummary {
  summary: string;
  updated_at: string;
  pane_id: string | null;
}

export interface MergeQueueItem {
  repo: string;
  number: number;
  title: string;
  position: number;
  status: string;
  note: string | null;
}

export interface PrApproval {
  author: string;
  state: string;
  submitted_at: string;
}

export interface MergeQueueItemDetail {
  item: MergeQueueItem;
  mergeable: boolean | null;
  mergeable_state: string;
  checks: CheckRun[];
  approvals: PrApproval[];
  conflict_files: string[];
  base_ref: string;
  head_ref: string;
}

export interface RepoOption {
  full_name: string;
  private: boolean;
  fork: boolean;
  description: string | null;
  pushed_at: string;
}

export interface GhFriend {
  login: string;
  avatar_url: string;
}

// The usage meters' answers, keys as the core writes them.
export interface UsageBar {
  kind: string;
  group: string;
  label: string;
  percent: number | null;
  severity: string;
  resets_at: string | null;
  is_active: boolean;
}

export interface UsageSpend {
  enabled: boolean;
  percent: number | null;
  used_minor: number;
  limit_minor: number;
  currency: string;
  exponent: number;
  disclaimer: string | null;
}

export interface AccountUsage {
  plan: string | null;
  bars: UsageBar[];
  spend: UsageSpend | null;
  fetched_at_ms: number;
}

export interface ClaudeCodeUsage {
  available: boolean;
  tokens_input: number;
  tokens_output: number;
  tokens_cache_read: number;
  tokens_cache_write: number;
  tokens_total: number;
  cost_usd: number | null;
  fetched_at_ms: number;
}

export interface SessionSpend {
  session_id: string;
  cwd: string;
  tokens: number;
  cost_usd: number | null;
  last_ms: number;
}

export interface SpendWindow {
  since_ms: number;
  tokens: number;
  cost_usd: number | null;
  sessions: SessionSpend[];
  unattributed_tokens: number;
  unattributed_cost_usd: number | null;
  undated_cost_usd: number | null;
}

export interface SpendWindows {
  available: boolean;
  windows: SpendWindow[];
  fetched_at_ms: number;
}

export interface ContextUsage {
  session_id: string;
  used_tokens: number;
  window_tokens: number;
  model: string;
  updated_at_ms: number;
}

export interface GrokUsage {
  available: boolean;
  today_tokens: number;
  context_percent: number | null;
  context_used: number | null;
  context_window: number | null;
  model: string | null;
  fetched_at_ms: number;
}

export interface OpencodeStats {
  available: boolean;
  sessions: number;
  cost: number | null;
  tokens_input: number;
  tokens_output: number;
  tokens_reasoning: number;
  tokens_cache_read: number;
  tokens_cache_write: number;
  fetched_at_ms: number;
}
