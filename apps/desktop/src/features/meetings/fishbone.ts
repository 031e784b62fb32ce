// Where the lines and texts of a fishbone diagram go: the spine, a bone per
// branch, a rib per cause. Pure.

export const fishbone = { margin: 24, head: 136, step: 46, label: 26, slope: 0.32, spacing: 132 } as const;

export const boneLength = (causes: number) => Math.max(1, causes) * fishbone.step + fishbone.step;

export interface FishboneCause {
  x: number;
  y: number;
  ribLeft: number;
}

export interface FishboneBone {
  upper: boolean;
  jointX: number;
  endX: number;
  endY: number;
  causes: FishboneCause[];
}

export interface FishboneLayout {
  width: number;
  height: number;
  spineY: number;
  spineRight: number;
  ribLength: number;
  bones: FishboneBone[];
}

/** Where every line and text of a fishbone goes at the available width `w`. */
export function fishboneLayout(w: number, branches: { causes: unknown[] }[]): FishboneLayout {
  const pairs = Math.max(1, Math.ceil(branches.length / 2));
  const most = (upper: boolean) =>
    branches.reduce((m, b, i) => ((i % 2 === 0) === upper ? Math.max(m, b.causes.length) : m), 0);
  const up = most(true);
  const down = most(false);
  const run = fishbone.slope * boneLength(Math.max(up, down));
  const width = Math.max(w, 184 + run + pairs * fishbone.spacing);
  const spineRight = width - fishbone.margin - fishbone.head;
  const spacing = (spineRight + 8 - fishbone.margin - run) / pairs;
  const ribLength = spacing - 28;
  const above = boneLength(up) + fishbone.label + 8;
  const below = branches.length >= 2 ? boneLength(down) + fishbone.label + 8 : 20;
  const spineY = fishbone.margin + above;
  const height = spineY + below + fishbone.margin;
  const bones = branches.map((branch, t) => {
    const upper = t % 2 === 0;
    const sign = upper ? -1 : 1;
    const jointX = spineRight - 20 - Math.floor(t / 2) * spacing;
    const b = boneLength(branch.causes.length);
    const causes = branch.causes.map((_, k) => {
      const d = (k + 1) * fishbone.step;
      const x = jointX - fishbone.slope * d;
      return { x, y: spineY + sign * d, ribLeft: x - ribLength };
    });
    return { upper, jointX, endX: jointX - fishbone.slope * b, endY: spineY + sign * b, causes };
  });
  return { width, height, spineY, spineRight, ribLength, bones };
}
