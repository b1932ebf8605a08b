import { Routes } from '@angular/router';
import { Layout } from './layout/layout';
import { signInGuard } from './layout/sign-in.guard';
import { AccountPage } from './pages/account/account';
import { AdminPage } from './pages/admin/admin';
import { AnalyticsPage } from './pages/analytics/analytics';
import { ChatPage } from './pages/chat/chat';
import { WebhooksPage } from './pages/webhooks/webhooks';
import { WorkflowsPage } from './pages/workflows/workflows';
import { MarketplacePage } from './pages/marketplace/marketplace';
import { SkillsCatalogPage } from './pages/skills/skills';
import { ConnectionsPage } from './pages/connections/connections';
import { NotFound } from './pages/not-found';
import { UseCasesPage } from './pages/use-cases/use-cases';
import { MyInfoPage } from './pages/my-info/my-info';
import { Onboarding } from './pages/onboarding/onboarding';
import { SettingsPage } from './pages/settings/settings';
import { LoginPage } from './pages/login/login';
import { FeedbackPage } from './pages/feedback/feedback';
import { JobDetail } from './pages/tasks/job-detail';
import { TasksHistory } from './pages/tasks/tasks-history';
import { TasksJobs } from './pages/tasks/tasks-jobs';
import { TasksLayout } from './pages/tasks/tasks-layout';


const marketplace = (path: string, title: string, section: string) => ({
  path: `kelo-marketplace/${path}`,
  component: MarketplacePage,
  title: `${title} | Kelo App`,
  data: { section },
});

const settings = (path: string, title: string, section: string) => ({
  path: `kelo-settings/${path}`,
  component: SettingsPage,
  title: `${title} | Kelo App`,
  data: { section },
});

export const tasksRoutes: Routes = [
  { path: '', pathMatch: 'full', redirectTo: 'history' },
  { path: 'history', component: TasksHistory, title: 'Runs | Kelo App' },
  { path: 'jobs', component: TasksJobs, title: 'Scheduled | Kelo App' },
  { path: 'jobs/:id', component: JobDetail, title: 'Job Detail | Kelo App' },
  { path: 'scheduled', pathMatch: 'full', redirectTo: 'jobs' },
  { path: 'queue', pathMatch: 'full', redirectTo: 'jobs' },
];

export const layoutRoutes: Routes = [
  { path: '', pathMatch: 'full', component: ChatPage, title: 'Kelo' },
  { path: 'kelo-chat', component: ChatPage, title: 'Kelo Agent | Kelo App' },
  { path: 'kelo-connections', component: ConnectionsPage, title: 'Connections | Kelo App' },
  { path: 'kelo-tasks', component: TasksLayout, children: tasksRoutes },
  { path: 'kelo-marketplace', component: MarketplacePage, title: 'Marketplace | Kelo App' },
  marketplace('purchases', 'My Purchases', 'my-purchases'),
  marketplace('requests', 'Request Skill', 'request-skill'),
  marketplace('sell', 'Sell a Skill', 'sell-skill'),
  marketplace('my-skills', 'My Skills', 'my-skills'),
  marketplace('profile', 'Developer Profile', 'profile'),
  marketplace('earnings', 'Earnings', 'earnings'),
  { path: 'kelo-settings', component: SettingsPage, title: 'Settings | Kelo App' },
  settings('appearance', 'Appearance', 'appearance'),
  settings('profile', 'Profile', 'profile'),
  settings('security', 'Security', 'security'),
  settings('help', 'Help & Setup', 'help'),
  { path: 'kelo-settings/general', pathMatch: 'full', redirectTo: 'kelo-settings/appearance' },
  { path: 'kelo-settings/account', component: AccountPage, title: 'Account | Kelo App' },
  { path: 'kelo-settings/my-info', component: MyInfoPage, title: 'Identity & Data | Kelo App' },
  { path: 'kelo-settings/analytics', component: AnalyticsPage, title: 'Analytics | Kelo App' },
  settings('relay', 'Remote Access', 'relay'),
  settings('firewall', 'Firewall', 'firewall'),
  { path: 'kelo-developer', pathMatch: 'full', redirectTo: 'kelo-marketplace/earnings' },
  { path: 'kelo-feedback', component: FeedbackPage, title: 'Bugs & Features | Kelo App' },
  { path: 'kelo-admin', component: AdminPage, title: 'Admin | Kelo App' },
  { path: 'kelo-account', pathMatch: 'full', redirectTo: 'kelo-settings/account' },
  { path: 'kelo-analytics', pathMatch: 'full', redirectTo: 'kelo-settings/analytics' },
  { path: 'kelo-history', pathMatch: 'full', redirectTo: 'kelo-tasks/history' },
  { path: 'kelo-schedules', pathMatch: 'full', redirectTo: 'kelo-tasks/scheduled' },
  { path: 'schedules', pathMatch: 'full', redirectTo: 'kelo-tasks/jobs' },
  { path: 'kelo-workflows', component: WorkflowsPage, title: 'Workflows | Kelo App' },
  { path: 'kelo-webhooks', component: WebhooksPage, title: 'Webhooks | Kelo App' },
  { path: 'kelo-use-cases', component: UseCasesPage, title: 'Templates | Kelo App' },
  { path: 'kelo-skills', component: SkillsCatalogPage, title: 'Skills | Kelo App' },
];

export const routes: Routes = [
  { path: 'login', component: LoginPage, title: 'Sign In | Kelo App' },
  { path: 'setup', component: Onboarding, title: 'Setup | Kelo App' },
  { path: '', component: Layout, canActivate: [signInGuard], children: layoutRoutes },
  { path: '**', component: NotFound, title: 'Not Found | Kelo App' },
];
