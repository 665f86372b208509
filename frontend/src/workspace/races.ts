// The races started in this window, so a comparison can be reopened after its dialog closed.
export interface Racer {
  agent: string;
  branch: string;
  path: string;
  paneId: string | null;
}

export interface Race {
  id: string;
  workspaceId: string;
  repoPath: string;
  base: string;
  prompt: string;
  racers: Racer[];
}

const all: Race[] = [];

export const races = {
  add(r: Race) {
    all.push(r);
  },
  of(workspaceId: string): Race[] {
    return all.filter((r) => r.workspaceId === workspaceId);
  },
};
