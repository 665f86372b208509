// The local graph engine as the views see it: its status, and start and stop with the
// busy state and the core's own error text.
import { useCallback, useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import {
  graphDown,
  graphMcpConfig,
  graphStatus,
  graphUp,
  GraphStatus,
  McpConfig,
} from "../ipc/client";

export type EngineWork = "idle" | "starting" | "stopping" | "checking";

export interface Engine {
  status: GraphStatus | null;
  config: McpConfig | null;
  work: EngineWork;
  error: string | null;
  refresh: () => Promise<void>;
  start: () => Promise<boolean>;
  stop: () => Promise<boolean>;
}

export function useEngine(): Engine {
  const [status, setStatus] = useState<GraphStatus | null>(null);
  const [config, setConfig] = useState<McpConfig | null>(null);
  const [work, setWork] = useState<EngineWork>("checking");
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      const [s, c] = await Promise.all([graphStatus({}), graphMcpConfig({})]);
      setStatus(s);
      setConfig(c);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  const run = useCallback(
    async (kind: EngineWork, op: () => Promise<null>) => {
      setWork(kind);
      setError(null);
      try {
        await op();
        return true;
      } catch (e) {
        setError(errorText(e));
        return false;
      } finally {
        await refresh();
        setWork("idle");
      }
    },
    [refresh],
  );

  useEffect(() => {
    void refresh().finally(() => setWork("idle"));
  }, [refresh]);

  return {
    status,
    config,
    work,
    error,
    refresh,
    start: () => run("starting", graphUp),
    stop: () => run("stopping", graphDown),
  };
}
