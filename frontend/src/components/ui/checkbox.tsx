import * as CheckboxPrimitive from '@radix-ui/react-checkbox';
import { CheckIcon } from 'lucide-react';
import { useId, type ComponentProps, type ReactNode } from 'react';
import { cn } from '@/lib/utils';
import { Label } from './label';
import { Tooltip } from './tooltip';

export function Checkbox({ className, ...props }: ComponentProps<typeof CheckboxPrimitive.Root>) {
  return (
    <CheckboxPrimitive.Root
      data-slot="checkbox"
      className={cn(
        'peer size-4 shrink-0 rounded-[4px] border border-input bg-background/60 shadow-xs transition-shadow outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground',
        className,
      )}
      {...props}
    >
      <CheckboxPrimitive.Indicator className="flex items-center justify-center text-current">
        <CheckIcon className="size-3.5" />
      </CheckboxPrimitive.Indicator>
    </CheckboxPrimitive.Root>
  );
}

export interface CheckboxRowProps {
  label: ReactNode;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  /** Shown on hover and focus of the label. */
  tooltip?: ReactNode;
  disabled?: boolean;
  className?: string;
  id?: string;
}

/** A check box with its clickable label on one row. */
export function CheckboxRow({ label, checked, onCheckedChange, tooltip, disabled, className, id }: CheckboxRowProps) {
  const ownId = useId();
  const boxId = id ?? ownId;
  const text = (
    <Label htmlFor={boxId} className="cursor-pointer">
      {label}
    </Label>
  );
  return (
    <div className={cn('flex h-9 items-center gap-2', className)}>
      <Checkbox id={boxId} checked={checked} disabled={disabled} onCheckedChange={(state) => onCheckedChange(state === true)} />
      {tooltip ? <Tooltip content={tooltip}>{text}</Tooltip> : text}
    </div>
  );
}
