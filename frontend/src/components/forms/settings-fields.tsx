// Paired cells for a SettingsGrid: a checkbox in one column and the value it unlocks in the other.
import type { ReactNode } from 'react';
import { CheckboxRow, NumberField } from '@/components/ui';
import { MAX_RESIZE_HEIGHT } from '@/features/images/settings';
import { useT } from '@/lib/i18n';
import { Field } from './field';

/** An empty cell keeps the grid's columns in place while the paired field is hidden. */
function Optional({ shown, children }: { shown: boolean; children: ReactNode }) {
  return shown ? <>{children}</> : <div />;
}

export function SeedField({
  locked,
  seed,
  onLockedChange,
  onSeedChange,
}: {
  locked: boolean;
  seed: number;
  onLockedChange: (locked: boolean) => void;
  onSeedChange: (seed: number) => void;
}) {
  const t = useT();
  return (
    <>
      <CheckboxRow label={t('prompts.lockSeed')} tooltip={t('prompts.lockSeedTooltip')} checked={locked} onCheckedChange={onLockedChange} />
      <Optional shown={locked}>
        <CountField label={t('prompts.seed')} value={seed} min={0} onChange={onSeedChange} />
      </Optional>
    </>
  );
}

/** Both halves edit the picture-resize settings, so a change comes as a part of them. */
export function ResizeField({
  enabled,
  height,
  onChange,
}: {
  enabled: boolean;
  height: number;
  onChange: (change: { imgResizeEnabled?: boolean; resizeHeight?: number }) => void;
}) {
  const t = useT();
  return (
    <>
      <CheckboxRow
        label={t('resolution.autoCorrection')}
        tooltip={t('resolution.autoCorrectionTooltip')}
        checked={enabled}
        onCheckedChange={(imgResizeEnabled) => onChange({ imgResizeEnabled })}
      />
      <Optional shown={enabled}>
        <CountField label={t('prompts.height')} value={height} max={MAX_RESIZE_HEIGHT} onChange={(resizeHeight) => onChange({ resizeHeight })} />
      </Optional>
    </>
  );
}

/** A whole number with a caption; the caption also names the field for screen readers. */
export function CountField({
  label,
  value,
  min = 1,
  max,
  onChange,
}: {
  label: string;
  value: number;
  min?: number;
  max?: number;
  onChange: (value: number) => void;
}) {
  return (
    <Field label={label}>
      <NumberField aria-label={label} value={value} min={min} max={max} onChange={onChange} />
    </Field>
  );
}

export function ConcurrentField({ value, max, onChange }: { value: number; max: number; onChange: (value: number) => void }) {
  const t = useT();
  return <CountField label={t('prompts.maxConcurrent')} value={value} max={max} onChange={onChange} />;
}
