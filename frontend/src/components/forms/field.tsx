import type { ReactNode } from 'react';
import { Label } from '@/components/ui';

/** A small muted caption above one control. */
export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <Label className="text-xs text-muted-foreground">{label}</Label>
      {children}
    </div>
  );
}

/** Two columns of form settings, bottoms aligned so checkboxes sit level with the fields beside them. */
export function SettingsGrid({ children }: { children: ReactNode }) {
  return <div className="grid grid-cols-2 items-end gap-x-3 gap-y-3">{children}</div>;
}
