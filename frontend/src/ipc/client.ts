// Typed client for the desktop core's own IPC commands: one function per command, each
// taking an object whose keys are the command's argument keys. Every call resolves with the
// command's JSON result or rejects with the plain error text the core answered.
import { Channel, invoke, listen } from "./bridge";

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

/** Status changes of one pane; the returned function stops listening. */
export const onAgentStatus = (paneId: string, fn: (e: AgentStatusEvent) => void) =>
  listen<AgentStatusEvent>(`agent://status/${paneId}`, (e) => fn(e.payload));
/** The end of one pane's process, always after its last status change. */
export const onPtyExit = (paneId: string, fn: (e: PtyExitEvent) => void) =>
  listen<PtyExitEvent>(`pty://exit/${paneId}`, (e) => fn(e.payload));
/** A pop-out pane window was closed while its pane still runs. */
export const onPanePopoutClosed = (fn: (e: PanePopoutClosed) => void) =>
  listen<PanePopoutClosed>("pane-popout-closed", (e) => fn(e.payload));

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
  dirty: boolean;
  ahead: number;
  behind: number;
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
    facts: { id: string; kind: string; label: string; body: string | null; archived: boolean; superseded: boolean }[];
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

export const ackPaneAttention = (args: { paneId: string }) => invoke<null>("ack_pane_attention", args);
export const addFriend = (args: { handle: string }) => invoke<unknown>("add_friend", args);
export const agentCliStatus = () => invoke<AgentCliStatus>("agent_cli_status");
export const agentHookStatus = (args: { agent: string }) => invoke<boolean>("agent_hook_status", args);
export const authCallbackListen = () => invoke<number>("auth_callback_listen");
export const branchUnmergedCount = (args: { repoPath: string, branch: string }) => invoke<number>("branch_unmerged_count", args);
export const captureAgentSession = (args: { cmd: string, cwd: string, afterMs: number, exclude: string[] }) => invoke<unknown>("capture_agent_session", args);
export const checkoutInWorktree = (args: { worktreePath: string, branch: string, create: boolean }) => invoke<null>("checkout_in_worktree", args);
export const claudeCodeUsage = (args: { force: boolean }) => invoke<ClaudeCodeUsage>("claude_code_usage", args);
export const claudeContextUsage = (args: { sessionIds: string[] }) => invoke<ContextUsage[]>("claude_context_usage", args);
export const claudeSessionExists = (args: { cwd: string, sessionId: string }) => invoke<boolean>("claude_session_exists", args);
export const claudeSpendWindows = (args: { sinceMs: number[] }) => invoke<SpendWindows>("claude_spend_windows", args);
export const claudeUsage = (args: { force: boolean }) => invoke<AccountUsage>("claude_usage", args);
export const closePane = (args: { paneId: string }) => invoke<null>("close_pane", args);
export const codexUsage = (args: { force: boolean }) => invoke<AccountUsage>("codex_usage", args);
export const containerStatus = () => invoke<ContainerStatus>("container_status");
export const createWorkspace = (args: { name: string, repoPath: string, branch?: string | null }) => invoke<WorkspaceInfo>("create_workspace", args);
export const createWorktree = (args: { repoPath: string, branch: string, baseDir?: string | null, baseRef?: string | null, existing: boolean, carry?: string[] | null }) => invoke<string>("create_worktree", args);
export const currentBranch = (args: { repoPath: string }) => invoke<unknown>("current_branch", args);
export const cwd = () => invoke<string>("cwd");
export const debugLog = (args: { msg: string }) => invoke<null>("debug_log", args);
export const deleteWorkspace = (args: { workspaceId: string }) => invoke<null>("delete_workspace", args);
export const egressPolicy = () => invoke<EgressPolicy>("egress_policy");
export const getAgentPref = () => invoke<string | null>("get_agent_pref");
export const getIdentity = () => invoke<IdentityInfo>("get_identity");
export const getPersistedPaneBuffer = (args: { paneId: string }) => invoke<number[]>("get_persisted_pane_buffer", args);
export const gitBranchOptions = (args: { repoPath: string }) => invoke<BranchOptions>("git_branch_options", args);
export const gitCommitAll = (args: { workPath: string, message: string }) => invoke<boolean>("git_commit_all", args);
export const gitDiffAgainst = (args: { workPath: string, base: string }) => invoke<string>("git_diff_against", args);
export const gitFetchBase = (args: { repoPath: string, baseRef: string }) => invoke<null>("git_fetch_base", args);
export const gitHeadSha = (args: { repoPath: string }) => invoke<unknown>("git_head_sha", args);
export const gitMergeBranch = (args: { repoPath: string, worktreePath?: string | null, branch: string, message: string }) => invoke<MergeReport>("git_merge_branch", args);
export const gitOverview = (args: { repoPath: string }) => invoke<unknown>("git_overview", args);
export const gitRepoMap = (args: { repoPath: string }) => invoke<RepoMap>("git_repo_map", args);
export const gitWorkingDiff = (args: { repoPath: string }) => invoke<unknown>("git_working_diff", args);
export const githubApprovePr = (args: { repo: string, number: number, body?: string | null }) => invoke<null>("github_approve_pr", args);
export const githubCheck = () => invoke<GitHubStatus>("github_check");
export const githubCheckoutPr = (args: { repoPath: string, number: number, headRef: string }) => invoke<null>("github_checkout_pr", args);
export const githubCheckoutPrWorktree = (args: { repoPath: string, number: number, headRef: string }) => invoke<PrWorktree>("github_checkout_pr_worktree", args);
export const githubDisconnect = () => invoke<null>("github_disconnect");
export const githubListFriends = () => invoke<GhFriend[]>("github_list_friends");
export const githubListPrs = () => invoke<PullRequest[]>("github_list_prs");
export const githubListRepos = () => invoke<RepoOption[]>("github_list_repos");
export const githubMergePr = (args: { repo: string, number: number, method: string }) => invoke<null>("github_merge_pr", args);
export const githubOauthPoll = (args: { clientId: string, deviceCode: string, interval: number }) => invoke<string>("github_oauth_poll", args);
export const githubOauthStart = (args: { clientId: string }) => invoke<DeviceFlowStart>("github_oauth_start", args);
export const githubPrDetails = (args: { ownerRepo: string, number: number }) => invoke<PrDetails>("github_pr_details", args);
export const githubPrDiff = (args: { ownerRepo: string, number: number }) => invoke<string>("github_pr_diff", args);
export const githubRepoWebUrl = (args: { repoPath: string }) => invoke<string | null>("github_repo_web_url", args);
export const githubStorePat = (args: { token: string }) => invoke<null>("github_store_pat", args);
export const githubUpdatePrBranch = (args: { repo: string, number: number }) => invoke<null>("github_update_pr_branch", args);
export const githubWorkspaceChecks = (args: { repoPath: string }) => invoke<WorkspaceChecks | null>("github_workspace_checks", args);
export const githubWorkspacePrs = (args: { repoPath: string }) => invoke<PullRequest[]>("github_workspace_prs", args);
export const graphBrief = (args: { workspaceId: string, kgUrl?: string | null }) => invoke<string>("graph_brief", args);
export const graphDown = () => invoke<null>("graph_down");
export const graphGroundHook = (args: { enable: boolean, kgUrl?: string | null }) => invoke<boolean>("graph_ground_hook", args);
export const graphInsights = (args: { days: number, kgUrl?: string | null }) => invoke<InsightsSummary>("graph_insights", args);
export const graphListNodes = (args: { workspaceId?: string | null, kind?: string | null, query?: string | null, limit?: number | null, kgUrl?: string | null }) => invoke<KgNode[]>("graph_list_nodes", args);
export const graphMcpConfig = (args: { kgUrl?: string | null }) => invoke<McpConfig>("graph_mcp_config", args);
export const graphMirrorMembership = (args: { orgId: string, orgName: string, teamId?: string | null, teamName?: string | null, role: string }) => invoke<boolean>("graph_mirror_membership", args);
export const graphNodeNeighbors = (args: { nodeId: string, kgUrl?: string | null }) => invoke<KgNeighbor[]>("graph_node_neighbors", args);
export const graphOverview = (args: { workspaceId?: string | null, kgUrl?: string | null }) => invoke<GraphOverview>("graph_overview", args);
export const graphRecall = (args: { workspaceId?: string | null, days?: number | null, kgUrl?: string | null }) => invoke<RecallReport>("graph_recall", args);
export const graphStatus = (args: { kgUrl?: string | null }) => invoke<GraphStatus>("graph_status", args);
export const graphSubgraph = (args: { workspaceId?: string | null, limit?: number | null, kgUrl?: string | null }) => invoke<Subgraph>("graph_subgraph", args);
export const graphUp = () => invoke<null>("graph_up");
export const grokUsage = (args: { force: boolean }) => invoke<GrokUsage>("grok_usage", args);
export const hasClaudeSession = (args: { cwd: string }) => invoke<boolean>("has_claude_session", args);
export const hasGithubToken = () => invoke<boolean>("has_github_token");
export const installAgentHook = (args: { agent: string }) => invoke<null>("install_agent_hook", args);
export const listFriends = () => invoke<unknown>("list_friends");
export const listPanes = () => invoke<PaneInfo[]>("list_panes");
export const listTerminalApps = () => invoke<TerminalApp[]>("list_terminal_apps");
export const listWorkspaces = () => invoke<WorkspaceInfo[]>("list_workspaces");
export const mergeQueueAdd = (args: { repo: string, number: number, title: string }) => invoke<MergeQueueItem[]>("merge_queue_add", args);
export const mergeQueueInspect = (args: { repoPaths: Record<string, string> }) => invoke<MergeQueueItemDetail[]>("merge_queue_inspect", args);
export const mergeQueueList = () => invoke<MergeQueueItem[]>("merge_queue_list");
export const mergeQueueRemove = (args: { repo: string, number: number }) => invoke<MergeQueueItem[]>("merge_queue_remove", args);
export const mergeQueueReorder = (args: { repo: string, number: number, position: number }) => invoke<MergeQueueItem[]>("merge_queue_reorder", args);
export const mergeQueueTick = () => invoke<MergeQueueItem[]>("merge_queue_tick");
export const openTerminalAt = (args: { appId: string, dir: string }) => invoke<null>("open_terminal_at", args);
export const opencodeStats = () => invoke<OpencodeStats>("opencode_stats");
export const persistPaneBuffers = () => invoke<null>("persist_pane_buffers");
export const prReviewGetSummaries = () => invoke<Record<string, ReviewSummary>>("pr_review_get_summaries");
export const prReviewSetSummary = (args: { repo: string, number: number, summary: string, paneId?: string | null }) => invoke<null>("pr_review_set_summary", args);
export const prWatchGetConfig = () => invoke<PrWatchConfig>("pr_watch_get_config");
export const prWatchPoll = () => invoke<PrWatchPoll>("pr_watch_poll");
export const prWatchSetConfig = (args: { config: Partial<PrWatchConfig> }) => invoke<null>("pr_watch_set_config", args);
export const provenanceExport = (args: { from: number, to: number, format: string, dest: string }) => invoke<ExportSummary>("provenance_export", args);
export const provenanceReport = (args: { from: number, to: number, limit?: number | null }) => invoke<ProvenanceReportData>("provenance_report", args);
export const queueAdd = (args: { text: string, imageData: ImagePair[] }) => invoke<QueueItemRow>("queue_add", args);
export const queueDelete = (args: { id: string }) => invoke<null>("queue_delete", args);
export const queueLaunch = (args: { id: string, paneId: string }) => invoke<QueueLaunchResult>("queue_launch", args);
export const queueList = () => invoke<QueueItemRow[]>("queue_list");
export const queueUpdateText = (args: { id: string, text: string }) => invoke<null>("queue_update_text", args);
export const readClipboardImage = () => invoke<ImagePair | null>("read_clipboard_image");
export const readImageFiles = (args: { paths: string[] }) => invoke<unknown>("read_image_files", args);
export const removeFriend = (args: { id: string }) => invoke<null>("remove_friend", args);
export const removeWorktree = (args: { repoPath: string, worktreePath: string, branch: string, deleteBranch: boolean }) => invoke<null>("remove_worktree", args);
export const renameWorkspace = (args: { workspaceId: string, name: string }) => invoke<null>("rename_workspace", args);
export const reorderWorkspaces = (args: { ids: string[] }) => invoke<null>("reorder_workspaces", args);
export const resizePty = (args: { paneId: string, rows: number, cols: number }) => invoke<null>("resize_pty", args);
export const restoreWorkspace = (args: { workspaceId: string }) => invoke<string>("restore_workspace", args);
export const saveWorkspaceState = (args: { workspaceId: string, stateJson: string }) => invoke<null>("save_workspace_state", args);
export const sendInput = (args: { paneId: string, data: number[] }) => invoke<null>("send_input", args);
export const setAgentPref = (args: { value: string }) => invoke<null>("set_agent_pref", args);
export const setEgressPolicy = (args: { restrict: boolean, allowFile?: string | null }) => invoke<null>("set_egress_policy", args);
export const setHandle = (args: { handle: string }) => invoke<null>("set_handle", args);
export const spawnPane = (args: { workspaceId: string, cmd: string, args: string[], cwd?: string | null, rows: number, cols: number, agentName?: string | null, env?: Record<string, string> | null, secure?: boolean | null, paneId?: string | null, graphEnabled?: boolean | null, setupRepo?: string | null, theme?: string | null }) => invoke<PaneInfo>("spawn_pane", args);
export const stageImageBytes = (args: { paneId: string, data: number[], ext: string }) => invoke<string>("stage_image_bytes", args);
export const stageImageFile = (args: { paneId: string, src: string }) => invoke<string>("stage_image_file", args);
export const subscribePaneOutput = (args: { paneId: string, channel: Channel<Uint8Array>, replay: boolean }) => invoke<number>("subscribe_pane_output", args);
export const summarizeIntent = (args: { text: string }) => invoke<unknown>("summarize_intent", args);
export const summarizeReview = (args: { text: string }) => invoke<unknown>("summarize_review", args);
export const uninstallAgentHook = (args: { agent: string }) => invoke<null>("uninstall_agent_hook", args);
export const unsubscribePaneOutput = (args: { paneId: string, channelId: number }) => invoke<null>("unsubscribe_pane_output", args);
export const voiceAvailableModels = () => invoke<VoiceModelOption[]>("voice_available_models");
export const voiceDesktopAudioAvailable = () => invoke<boolean>("voice_desktop_audio_available");
export const voiceDownloadModel = () => invoke<null>("voice_download_model");
export const voiceGetCleanup = () => invoke<boolean>("voice_get_cleanup");
export const voiceGetEnabled = () => invoke<boolean>("voice_get_enabled");
export const voiceGetInputDevice = () => invoke<string | null>("voice_get_input_device");
export const voiceGetInputSource = () => invoke<VoiceInputSource>("voice_get_input_source");
export const voiceGetLanguage = () => invoke<string>("voice_get_language");
export const voiceGetModel = () => invoke<string>("voice_get_model");
export const voiceGetStats = () => invoke<VoiceStats>("voice_get_stats");
export const voiceGetVocab = () => invoke<string>("voice_get_vocab");
export const voiceListInputDevices = () => invoke<string[]>("voice_list_input_devices");
export const voiceModelStatus = () => invoke<{ downloaded: boolean }>("voice_model_status");
export const voicePrewarm = () => invoke<null>("voice_prewarm");
export const voiceSetCleanup = (args: { enabled: boolean }) => invoke<null>("voice_set_cleanup", args);
export const voiceSetEnabled = (args: { enabled: boolean }) => invoke<null>("voice_set_enabled", args);
export const voiceSetInputDevice = (args: { name?: string | null }) => invoke<null>("voice_set_input_device", args);
export const voiceSetInputSource = (args: { source: VoiceInputSource }) => invoke<null>("voice_set_input_source", args);
export const voiceSetLanguage = (args: { lang: string }) => invoke<null>("voice_set_language", args);
export const voiceSetModel = (args: { id: string }) => invoke<null>("voice_set_model", args);
export const voiceSetVocab = (args: { text: string }) => invoke<null>("voice_set_vocab", args);
export const voiceStartRecording = () => invoke<VoiceInputSource>("voice_start_recording");
export const voiceStopRecording = () => invoke<string>("voice_stop_recording");
export const worktreeSetupGet = (args: { repoPath: string }) => invoke<SetupInfo>("worktree_setup_get", args);
export const worktreeSetupSet = (args: { repoPath: string, command: string }) => invoke<null>("worktree_setup_set", args);
