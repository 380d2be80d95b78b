// Notices for the user: toast.success / toast.error / toast.warning / toast.info. The one <Toaster />
// is mounted by App; call these from anywhere, components or not.
export { toast } from 'sonner';
